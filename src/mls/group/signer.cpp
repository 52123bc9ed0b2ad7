/*
 * Creates Ed25519 signature key pairs, encodes them in TLS form and keeps them in the store. A
 * record's key is the public key, the tag and the scheme, so load_signer finds exactly what
 * store_signer wrote for the same pair and scheme.
 */
#include "mls/group/signer.h"

#include "crypto/crypto.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {
// Marks the record as a signature key pair of this library (22 bytes).
constexpr std::string_view kStorageTag = "quendrel/signature-key";
static_assert(kStorageTag.size() == 22);
}  // namespace

SignatureKeyPair SignatureKeyPair::generate() {
  SignatureKeyPair kp;
  kp.private_key = crypto::ed25519_generate();
  auto pub = crypto::ed25519_public(kp.private_key.view());
  // A public key that cannot be derived from a seed just generated is treated as a library failure
  // and ends the process.
  if (!pub.ok()) crypto::libcrypto_fatal("Ed25519 public key of a fresh seed");
  kp.public_key = std::move(pub).value();
  return kp;
}

Result<SignatureKeyPair> SignatureKeyPair::from_seed(ByteView seed) {
  SignatureKeyPair kp;
  // The public key is derived first, so a seed it refuses never reaches the pair.
  QTRY_ASSIGN(kp.public_key, crypto::ed25519_public(seed));
  kp.private_key = SecretBytes(seed);
  return kp;
}

void encode(ByteWriter& w, const SignatureKeyPair& v) {
  tls::write_opaque(w, v.private_key.view());
  tls::write_opaque(w, v.public_key);
  w.u16be(v.signature_scheme);
}

Status decode(ByteReader& r, SignatureKeyPair& v) {
  Bytes priv;
  QTRY(tls::read_opaque(r, priv));
  v.private_key = SecretBytes(std::move(priv));
  QTRY(tls::read_opaque(r, v.public_key));
  QTRY(tls::read_u16(r, v.signature_scheme));
  // The scheme is checked after the whole record is read; an unlisted one fails as an undefined
  // enum.
  switch (v.signature_scheme) {
    case 0x0403:
    case 0x0503:
    case 0x0603:
    case 0x0807:
    case 0x0808:
      return {};
    default:
      return tls::undefined_enum();
  }
}

// Public key, then the tag, then the scheme big-endian: 0x0807 appends the bytes 0x08 and 0x07.
Bytes signer_storage_id(ByteView public_key, uint16_t scheme) {
  Bytes id(public_key.begin(), public_key.end());
  append(id, as_bytes(kStorageTag));
  id.push_back(static_cast<uint8_t>(scheme >> 8));
  id.push_back(static_cast<uint8_t>(scheme));
  return id;
}

void store_signer(KeyValueStore& store, const SignatureKeyPair& signer) {
  ByteWriter w;
  encode(w, signer);
  // The encoding holds the private seed, so it is kept in SecretBytes until written.
  SecretBytes value(w.take());
  store.put(record_key(record::kSignatureKeyPair, signer_storage_id(signer.public_key, signer.signature_scheme)),
            value.expose());
}

std::optional<SignatureKeyPair> load_signer(const KeyValueStore& store, ByteView public_key,
                                            uint16_t scheme) {
  auto raw = store.get(record_key(record::kSignatureKeyPair, signer_storage_id(public_key, scheme)));
  if (!raw) return std::nullopt;
  SecretBytes held(std::move(*raw));
  auto kp = tls::deserialize<SignatureKeyPair>(held.view());
  // A record that no longer decodes is reported as absent, like a missing one.
  if (!kp.ok()) return std::nullopt;
  return std::move(kp).value();
}

}  // namespace quendrel::mls
