// The whole road of one 160-byte audio frame: vux_client_send on one member,
// qel_node_on_wire on the other, the host's base64 decode of
// "plaintext_b64", and vux_client_accept; beside it the node-only road
// (node_send, on_wire and the events' JSON) for the same payload size.
// Both members are real MLS group members, so sealing and opening cost what
// they cost on the host.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "ffi/mls_registry.h"
#include "ffi/node_registry.h"
#include "node/events_json.h"
#include "node/receive.h"
#include "node/send.h"
#include "quendrel.h"
#include "support/ratios.h"

namespace {

using namespace quendrel;

[[noreturn]] void die(const char* what) {
  char* e = qel_last_error();
  std::fprintf(stderr, "audio_road: %s: %s\n", what, e);
  qel_string_free(e);
  std::abort();
}

Bytes take(ByteBuffer b, const char* what) {
  if (b.data == nullptr) die(what);
  Bytes out(b.data, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

struct Member {
  uint32_t mls = 0;  // the MLS session, as the client sends and qel_node_on_wire take it
  uint32_t node = 0;
};

// Two members of one group at the same epoch, with ACTIVE nodes.
struct Pair {
  Member a, b;

  Pair() {
    a.mls = qel_mls_create(reinterpret_cast<const uint8_t*>("alice"), 5);
    b.mls = qel_mls_create(reinterpret_cast<const uint8_t*>("bob"), 3);
    if (a.mls == 0 || b.mls == 0) die("qel_mls_create");
    const Bytes kp = take(qel_mls_export_key_package(b.mls), "key package");
    const Bytes welcome = take(qel_mls_invite(a.mls, kp.data(), kp.size()), "invite");
    if (!qel_mls_accept_welcome(b.mls, welcome.data(), welcome.size())) die("accept welcome");
    uint8_t gid[16];
    if (!qel_mls_group_id(a.mls, gid)) die("group id");
    const uint64_t epoch = qel_mls_epoch(a.mls);
    for (Member* m : {&a, &b}) {
      m->node = qel_node_create(m == &a ? 1 : 2, gid);
      qel_node_bootstrap_creator(m->node, epoch);
      qel_string_free(qel_node_drain_events(m->node));
    }
  }
  ~Pair() {
    for (Member* m : {&a, &b}) {
      qel_node_destroy(m->node);
      qel_mls_destroy(m->mls);
    }
  }
};

// The host's decoder for "plaintext_b64", writing into a buffer it sizes once.
bool base64_decode(std::string_view s, Bytes& out) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (s.size() % 4 != 0) return false;
  out.resize(s.size() / 4 * 3);
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  out.resize(n);
  return true;
}

// The value of a string or number key in a flat event object.
std::string_view json_value(std::string_view json, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 3);
  needle.push_back('"');
  needle.append(key);
  needle.append("\":");
  size_t at = json.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  if (json[at] == '"') {
    const size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  const size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

constexpr size_t kFrameSize = 160;

void BM_AudioRoad(benchmark::State& state) {
  const uint8_t format = static_cast<uint8_t>(state.range(0));
  Pair pair;
  const uint32_t tx = vux_client_create(), rx = vux_client_create();
  const uint64_t phase = qel_mls_epoch(pair.a.mls);
  const Bytes frame(kFrameSize, 0x5A);
  Bytes plaintext;
  uint64_t ts = 0;
  for (auto _ : state) {
    ByteBuffer sent = vux_client_send(tx, pair.a.node, pair.a.mls, 1, 7, ts += 960, frame.data(), frame.size(), format);
    if (sent.data == nullptr) die("vux_client_send");
    char* events = qel_node_on_wire(pair.b.node, pair.b.mls, sent.data + 4, sent.len - 4);
    qel_buffer_free(sent);
    const std::string_view json(events);
    if (!base64_decode(json_value(json, "plaintext_b64"), plaintext)) die("plaintext_b64");
    const uint8_t codec = static_cast<uint8_t>(json_value(json, "codec").front() - '0');
    qel_string_free(events);
    char* verdict = vux_client_accept(rx, phase, plaintext.data(), plaintext.size(), codec);
    if (std::strncmp(verdict, R"({"status":"new")", 15) != 0) die(verdict);
    qel_string_free(verdict);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameSize));
  vux_client_destroy(tx);
  vux_client_destroy(rx);
}
BENCHMARK(BM_AudioRoad)->ArgName("format")->DenseRange(0, 2);

// The same members' nodes carrying a 160-byte payload with no client and no
// C layer: the part of the road that is the node's and the group's.
void BM_NodeOnlyRoad(benchmark::State& state) {
  Pair pair;
  auto na = ffi::lookup_node(pair.a.node), nb = ffi::lookup_node(pair.b.node);
  auto ma = ffi::lookup_mls_group(pair.a.mls), mb = ffi::lookup_mls_group(pair.b.mls);
  ffi::SessionFrameCipher ca(ma.object()), cb(mb.object());
  const Bytes payload(kFrameSize, 0x5A);
  for (auto _ : state) {
    Result<node::SentFrame> sent = node::send_payload(na.object(), ca, 1, node::StreamType::kAudio, payload, 0);
    if (!sent.ok()) die("node_send");
    node::on_wire(nb.object(), cb, sent->envelope());
    CText json = node::events_to_json(nb.object().take_events());
    benchmark::DoNotOptimize(json.view().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameSize));
}
BENCHMARK(BM_NodeOnlyRoad);

QUENDREL_BENCH_RATIO("audio road (CBOR) / node-only road", "BM_AudioRoad/format:0", "BM_NodeOnlyRoad", 1.5);
QUENDREL_BENCH_RATIO("audio road (Protobuf) / node-only road", "BM_AudioRoad/format:1", "BM_NodeOnlyRoad", 1.5);
QUENDREL_BENCH_RATIO("audio road (FlatBuffers) / node-only road", "BM_AudioRoad/format:2", "BM_NodeOnlyRoad", 1.5);

}  // namespace
