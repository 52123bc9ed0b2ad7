/*
 * Steers a ts-mls driver running under Node.js through JSON requests. Each operation builds an
 * argument object, and call adds the op name and sends it as one line through
 * PeerProcess::exchange. It then parses the single reply line. A reply must be an object with a
 * boolean ok: false becomes an Error carrying the driver's error value, and true is returned so
 * the operation can pick out its fields. Bytes cross as hex strings and counts as unsigned
 * numbers. hex_field and number_field check each field's presence and type, so a missing or
 * mistyped field fails the call instead of throwing.
 */
#include "ts_mls_member.h"

#include <chrono>
#include <cstdlib>

namespace quendrel::interop {
namespace {

using nlohmann::json;

// Generous: the driver runs on Node.js beside other builds, and a request
// may start ts-mls's crypto for the first time.
constexpr std::chrono::seconds kAnswerTimeout{120};

// Fails when the key is absent, is not a string, or from_hex reports the text as not hex.
Result<Bytes> hex_field(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return make_error(std::string("no hex field ") + key);
  bool ok = false;
  Bytes b = from_hex(j[key].get<std::string>(), &ok);
  if (!ok) return make_error(std::string("field ") + key + " is not hex");
  return b;
}

Result<uint64_t> number_field(const json& j, const char* key) {
  // is_number_unsigned rejects negative and fractional values, so an epoch of -1 comes back as an
  // error.
  if (!j.contains(key) || !j[key].is_number_unsigned()) return make_error(std::string("no number field ") + key);
  return j[key].get<uint64_t>();
}

// An error from call is passed through first. commit and epoch are required, while welcome may be
// absent but must be hex when present.
Result<TsMlsMember::CommitOut> commit_out(Result<json> reply) {
  QTRY_ASSIGN(json j, std::move(reply));
  TsMlsMember::CommitOut out;
  QTRY_ASSIGN(out.commit, hex_field(j, "commit"));
  if (j.contains("welcome")) {
    QTRY_ASSIGN(Bytes w, hex_field(j, "welcome"));
    out.welcome = std::move(w);
  }
  QTRY_ASSIGN(out.epoch, number_field(j, "epoch"));
  return out;
}

}  // namespace

std::string ts_mls_dir() {
  // The environment variable wins only when set and non-empty; otherwise the build-time default is
  // used.
  if (const char* dir = std::getenv("QUENDREL_TS_MLS_DIR"); dir != nullptr && *dir != '\0') return dir;
  return QUENDREL_TS_MLS_DIR_DEFAULT;
}

Result<std::unique_ptr<TsMlsMember>> TsMlsMember::start(std::string name) {
  // Node is given the driver script as its only argument.
  QTRY_ASSIGN(auto process, PeerProcess::start({QUENDREL_NODE, ts_mls_dir() + "/driver.mjs"}));
  return std::unique_ptr<TsMlsMember>(new TsMlsMember(std::move(name), std::move(process)));
}

Result<json> TsMlsMember::call(const std::string& op, json args) {
  // The prefix names the member and op so that every error below says which request failed.
  const std::string what = "ts-mls " + name_ + " " + op + ": ";
  // Set last, so it replaces any "op" key already in args.
  args["op"] = op;
  auto line = process_->exchange(args.dump(), kAnswerTimeout);
  if (!line.ok()) return std::move(line).error().wrap(what);
  // With exceptions off, bad JSON yields a discarded value, which fails is_object below, and the
  // raw line is quoted in the error.
  json reply = json::parse(*line, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) {
    return make_error(what + "malformed reply " + *line);
  }
  if (!reply["ok"].get<bool>()) {
    // The error value is dumped as JSON, so a string shows in quotes. Without an error key the
    // text is "refused".
    return make_error(what + (reply.contains("error") ? reply["error"].dump() : std::string("refused")));
  }
  return reply;
}

Result<uint64_t> TsMlsMember::create_group() {
  json args = {{"identity", to_hex(identity())}};
  QTRY_ASSIGN(json j, call("create_group", std::move(args)));
  return number_field(j, "epoch");
}

Result<Bytes> TsMlsMember::key_package() {
  json args = {{"identity", to_hex(identity())}};
  QTRY_ASSIGN(json j, call("key_package", std::move(args)));
  return hex_field(j, "key_package");
}

Result<TsMlsMember::CommitOut> TsMlsMember::add(const std::vector<Bytes>& key_packages) {
  json list = json::array();
  for (const Bytes& kp : key_packages) list.push_back(to_hex(kp));
  // Key packages go as hex strings, in the caller's order.
  return commit_out(call("add", {{"key_packages", list}}));
}

Result<TsMlsMember::CommitOut> TsMlsMember::remove(const std::vector<uint32_t>& leaf_indices) {
  // nlohmann converts the vector to a JSON array of numbers.
  return commit_out(call("remove", {{"leaf_indices", leaf_indices}}));
}

// Sends only the op, since args defaults to an empty object.
Result<TsMlsMember::CommitOut> TsMlsMember::update() { return commit_out(call("update")); }

Result<uint32_t> TsMlsMember::join(const Bytes& welcome) {
  json args = {{"welcome", to_hex(welcome)}};
  QTRY_ASSIGN(json j, call("join", std::move(args)));
  QTRY_ASSIGN(uint64_t leaf, number_field(j, "leaf_index"));
  // The driver's 64-bit number is narrowed with static_cast.
  return static_cast<uint32_t>(leaf);
}

Result<TsMlsMember::Processed> TsMlsMember::process(const Bytes& message) {
  json args = {{"message", to_hex(message)}};
  QTRY_ASSIGN(json j, call("process", std::move(args)));
  Processed p;
  if (!j.contains("kind") || !j["kind"].is_string()) return make_error("process: no kind");
  p.kind = j["kind"].get<std::string>();
  QTRY_ASSIGN(p.epoch, number_field(j, "epoch"));
  // When removed is absent it defaults to false.
  p.removed = j.value("removed", false);
  return p;
}

Result<Bytes> TsMlsMember::export_secret(const std::string& label, ByteView context, size_t length) {
  json args = {{"label", label}, {"context", to_hex(context)}, {"length", length}};
  QTRY_ASSIGN(json j, call("export", std::move(args)));
  return hex_field(j, "secret");
}

Result<Bytes> TsMlsMember::epoch_authenticator() {
  QTRY_ASSIGN(json j, call("epoch_authenticator"));
  return hex_field(j, "epoch_authenticator");
}

Result<uint64_t> TsMlsMember::epoch() {
  QTRY_ASSIGN(json j, call("epoch"));
  return number_field(j, "epoch");
}

Result<std::vector<TsMlsMember::Member>> TsMlsMember::members() {
  QTRY_ASSIGN(json j, call("members"));
  // The first entry lacking a valid leaf_index or identity fails the whole list.
  if (!j.contains("members") || !j["members"].is_array()) return make_error("members: no list");
  std::vector<Member> out;
  for (const json& m : j["members"]) {
    Member member;
    QTRY_ASSIGN(uint64_t leaf, number_field(m, "leaf_index"));
    member.leaf_index = static_cast<uint32_t>(leaf);
    QTRY_ASSIGN(member.identity, hex_field(m, "identity"));
    out.push_back(std::move(member));
  }
  return out;
}

}  // namespace quendrel::interop
