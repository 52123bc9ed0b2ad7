#include "session/state_blob.h"

#include <array>
#include <limits>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "mls/group/config.h"
#include "mls/tls/codec.h"
#include "session/mls_session.h"

namespace quendrel::session {

namespace {

constexpr size_t kSections = 4;
constexpr size_t kLengthSize = 4;

Error storage_truncated() { return fail(MlsSessionError::message("truncated storage blob")); }

// The store section under the store's read lock.
Result<Bytes> write_store_section(const mls::KeyValueStore& store) {
  std::optional<Result<Bytes>> out;
  store.read_all([&](const mls::KeyValueStore::Map& map) { out = write_store_map(map); });
  return std::move(*out);
}

Result<Bytes> write_signer_section(const mls::SignatureKeyPair& signer) {
  if (signer.private_key.size() > mls::tls::kMaxVarint || signer.public_key.size() > mls::tls::kMaxVarint) {
    return fail(MlsSessionError::message("signer serialize: key longer than a vector can hold"));
  }
  return mls::tls::serialize(signer);
}

}  // namespace

Result<Bytes> write_store_map(const mls::KeyValueStore::Map& map) {
  size_t size = kLengthSize;
  for (const auto& [k, v] : map) {
    if (k.size() > std::numeric_limits<uint32_t>::max() || v.size() > std::numeric_limits<uint32_t>::max()) {
      return fail(MlsSessionError::message("store serialize: record too long"));
    }
    size += 2 * kLengthSize + k.size() + v.size();
  }
  if (map.size() > std::numeric_limits<uint32_t>::max()) {
    return fail(MlsSessionError::message("store serialize: too many records"));
  }
  ByteWriter w(size);
  w.u32le(static_cast<uint32_t>(map.size()));
  for (const auto& [k, v] : map) {
    w.u32le(static_cast<uint32_t>(k.size()));
    w.bytes(k);
    w.u32le(static_cast<uint32_t>(v.size()));
    w.bytes(v);
  }
  return w.take();
}

Result<mls::KeyValueStore::Map> parse_store_map(ByteView section) {
  ByteReader r(section);
  uint32_t count = 0;
  if (!r.u32le(count)) return storage_truncated();
  // std::map allocates per entry, so a stated count reserves nothing: a
  // hostile count costs only the entries actually present.
  mls::KeyValueStore::Map map;
  // The values read so far hold the blob's secrets: a damaged blob leaves
  // them wiped.
  struct WipeUnlessKept {
    mls::KeyValueStore::Map& map;
    bool kept = false;
    ~WipeUnlessKept() {
      if (kept) return;
      for (auto& [k, v] : map) secure_wipe(v.data(), v.size());
    }
  } guard{map};
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key_len = 0, value_len = 0;
    ByteView key, value;
    if (!r.u32le(key_len) || !r.bytes(key_len, key)) return storage_truncated();
    if (!r.u32le(value_len) || !r.bytes(value_len, value)) return storage_truncated();
    Bytes& slot = map[Bytes(key.begin(), key.end())];
    // A later entry for the same key wins; the earlier value may be secret.
    secure_wipe(slot.data(), slot.size());
    slot.assign(value.begin(), value.end());
  }
  guard.kept = true;
  return map;
}

Result<Bytes> MlsSession::export_state() const {
  // Both sections hold private keys; the copies made on the way are wiped.
  QTRY_ASSIGN(Bytes store_section, write_store_section(*store_));
  SecretBytes store_held(std::move(store_section));
  QTRY_ASSIGN(Bytes signer_section, write_signer_section(signer_));
  SecretBytes signer_held(std::move(signer_section));
  const Bytes& gid = group_.group_id();
  std::array<ByteView, kSections> sections = {store_held.view(), signer_held.view(), ByteView(identity_),
                                              ByteView(gid)};
  size_t total = 0;
  for (ByteView s : sections) {
    if (s.size() > std::numeric_limits<uint32_t>::max()) {
      return fail(MlsSessionError::message("state serialize: section too long"));
    }
    total += kLengthSize + s.size();
  }
  ByteWriter w(total);
  for (ByteView s : sections) {
    w.u32le(static_cast<uint32_t>(s.size()));
    w.bytes(s);
  }
  return w.take();
}

Result<MlsSession> MlsSession::restore_state(ByteView blob) {
  ByteReader r(blob);
  std::array<ByteView, kSections> sections;
  for (ByteView& s : sections) {
    uint32_t len = 0;
    if (!r.u32le(len)) return fail(MlsSessionError::message("truncated state blob (length)"));
    if (!r.bytes(len, s)) return fail(MlsSessionError::message("truncated state blob (body)"));
  }
  const auto& [store_section, signer_section, identity, group_id] = sections;

  auto store = std::make_shared<mls::KeyValueStore>();
  QTRY_ASSIGN(mls::KeyValueStore::Map map, parse_store_map(store_section));
  store->replace(std::move(map));

  mls::SignatureKeyPair signer;
  {
    ByteReader sr(signer_section);
    Status decoded = mls::decode(sr, signer);
    if (decoded.ok()) decoded = mls::tls::expect_end(sr);
    if (!decoded.ok()) return fail(step_error("signer parse: ", decoded.error()));
  }
  mls::Credential credential = mls::Credential::basic(Bytes(identity.begin(), identity.end()));

  // The group must run the one configuration every session runs with.
  auto loaded = mls::Group::load(store, group_id, mls::GroupConfig{});
  if (!loaded.ok()) return fail(step_error("group load: ", loaded.error()));
  if (!*loaded) return fail(MlsSessionError::message("no group in restored state"));

  return MlsSession(std::move(**loaded), std::move(store), std::move(signer), std::move(credential),
                    Bytes(identity.begin(), identity.end()));
}

}  // namespace quendrel::session
