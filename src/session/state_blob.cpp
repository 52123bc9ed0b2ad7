#include "session/state_blob.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "crypto/crypto.h"
#include "mls/group/config.h"
#include "mls/tls/codec.h"
#include "session/mls_session.h"

namespace quendrel::session {

namespace {

constexpr size_t kSections = 4;
constexpr size_t kLengthSize = 4;

Error storage_truncated() { return fail(MlsSessionError::message("truncated storage blob")); }

// The store section ends with a checksum of everything before it: a tag
// that marks it, then SHA-256 of the count and the entries. Sections written
// before the checksum came end with their last entry; the tag tells the two
// apart, at the end of the section so that a damaged count or length cannot
// hide the checksum behind entries that seem to end early. An 8-byte tag
// plus 32 bytes of digest: no single bit flip of a length moves the end by 40.
constexpr std::array<uint8_t, 8> kChecksumTag = {'q', 'e', 'l', 's', 't', 'o', 'r', 1};
constexpr size_t kChecksumSize = kChecksumTag.size() + 32;

// The entries of a store section, or an error when its checksum fails.
// Without a checksum the whole section is entries, as older writers left it.
Result<ByteView> checked_entries(ByteView section) {
  if (section.size() < kChecksumSize) return section;
  const ByteView tail = section.last(kChecksumSize);
  if (!std::equal(kChecksumTag.begin(), kChecksumTag.end(), tail.begin())) return section;
  const ByteView body = section.first(section.size() - kChecksumSize);
  if (!ct_equal(crypto::sha256(body), tail.subspan(kChecksumTag.size()))) {
    return fail(MlsSessionError::message("damaged state blob (store checksum)"));
  }
  return body;
}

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
  ByteWriter w(size + kChecksumSize);
  w.u32le(static_cast<uint32_t>(map.size()));
  for (const auto& [k, v] : map) {
    w.u32le(static_cast<uint32_t>(k.size()));
    w.bytes(k);
    w.u32le(static_cast<uint32_t>(v.size()));
    w.bytes(v);
  }
  const Bytes digest = crypto::sha256(w.data());
  w.bytes(kChecksumTag);
  w.bytes(digest);
  return w.take();
}

Result<mls::KeyValueStore::Map> parse_store_map(ByteView section) {
  QTRY_ASSIGN(ByteView entries, checked_entries(section));
  ByteReader r(entries);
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

  // The sections outside the store must be this member's: the group signs
  // with the store's key pair, but a session whose own pair or identity
  // differ from its leaf's was damaged, and would hand them on.
  const mls::LeafNode* own = (*loaded)->tree().leaf((*loaded)->own_leaf());
  auto derived = crypto::ed25519_public(signer.private_key.view());
  if (signer.signature_scheme != mls::kEd25519Scheme || !derived.ok() || *derived != signer.public_key ||
      signer.public_key != own->signature_key) {
    return fail(MlsSessionError::message("damaged state blob (signer is not the own leaf's key pair)"));
  }
  if (own->credential.type != mls::CredentialType::kBasic ||
      !std::equal(identity.begin(), identity.end(), own->credential.identity.begin(),
                  own->credential.identity.end())) {
    return fail(MlsSessionError::message("damaged state blob (identity is not the own leaf's credential)"));
  }

  return MlsSession(std::move(**loaded), std::move(store), std::move(signer), std::move(credential),
                    Bytes(identity.begin(), identity.end()));
}

}  // namespace quendrel::session
