/*
 * Builds, checks and keeps a member's key packages for the one cipher suite. build_key_package
 * makes a fresh init key pair and leaf encryption key pair, signs the leaf and then the package,
 * and computes the reference. validate_key_package runs the cheap field checks first, then hands
 * the leaf rules to validate_leaf, then verifies both signatures. A stored record is the encoded
 * key package followed by both private keys as opaque fields, kept under a key built from the
 * reference; loading reverses that layout.
 */
#include "mls/group/key_package_bundle.h"

#include <chrono>
#include <string>

#include "crypto/crypto.h"
#include "mls/crypto/hpke.h"
#include "mls/crypto/suite.h"
#include "mls/group/leaf_validation.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

uint64_t wall_clock_now() {
  // A clock set before 1970 gives a negative count, which is clamped to 0 rather than wrapping to
  // a huge unsigned value.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersion};
  c.cipher_suites = {0x0001, 0x0002, 0x0003, 0x004D};
  c.credentials = {static_cast<uint16_t>(CredentialType::kBasic)};
  return c;
}

Lifetime default_lifetime(uint64_t now) {
  Lifetime l;
  // not_before saturates at 0: with now = 1000, not_before is 0 and not_after is 1000 + 7257600 =
  // 7258600.
  l.not_before = now >= 3600 ? now - 3600 : 0;
  l.not_after = now + 7257600;
  return l;
}

Result<KeyPackageBundle> build_key_package(const SignatureKeyPair& signer, Credential credential,
                                           uint64_t now) {
  // Refused before any key is generated, because the leaf and the package are both signed with
  // this key under the suite's scheme.
  if (signer.signature_scheme != kEd25519Scheme) return make_error("signer scheme is not the suite's");
  KeyPackageBundle b;
  SecretBytes ikm = crypto::random_secret(32);
  // The init key pair is derived from 32 random bytes, which are wiped right after; the encryption
  // key pair is generated directly.
  hpke::KeyPair init = hpke::derive_key_pair(ikm.view());
  ikm.wipe();
  hpke::KeyPair enc = hpke::generate_key_pair();

  KeyPackage& kp = b.key_package;
  kp.version = kProtocolVersion;
  kp.cipher_suite = kCipherSuite;
  kp.init_key = init.public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = std::move(credential);
  leaf.capabilities = default_capabilities();
  leaf.source = LeafNodeSource::kKeyPackage;
  leaf.lifetime = default_lifetime(now);
  // The leaf is signed first, with no group id and leaf index 0. The KeyPackage signature covers
  // the signed leaf, so the two calls cannot be swapped.
  QTRY(sign_leaf_node(leaf, signer.private_key.view(), {}, 0));
  QTRY(sign_key_package(kp, signer.private_key.view()));
  // The reference hashes the whole signed package, so it can only be computed after both
  // signatures.
  QTRY_ASSIGN(b.ref, key_package_ref(kp));
  // The private keys enter the bundle only after every fallible step has succeeded.
  b.init_private = std::move(init.private_key);
  b.encryption_private = std::move(enc.private_key);
  return b;
}

Status validate_key_package(const KeyPackage& kp, const GroupRequirements& group, const LeafPolicy& policy) {
  if (kp.version != kProtocolVersion) return make_error(std::string(kUnsupportedVersionText));
  if (kp.cipher_suite != kCipherSuite) return make_error("unsupported cipher suite");
  if (kp.init_key.size() != kKemPublicSize) return make_error("init key has the wrong size");
  if (!crypto::x25519_public_key_usable(kp.init_key)) return make_error("init key is a small-order point");
  const LeafNode& leaf = kp.leaf_node;
  QTRY(validate_leaf(leaf, LeafOrigin::kKeyPackage, group, policy));
  // Verified with no group id and index 0, the same context that build_key_package signs a
  // key-package leaf with.
  if (!verify_leaf_node(leaf, {}, 0)) return make_error("leaf node signature is invalid");
  if (!verify_key_package(kp)) return make_error("key package signature is invalid");
  if (kp.init_key == leaf.encryption_key) return make_error("init key equals the encryption key");
  if (kp.extensions.size() > kMaxExtensionsPerList) return make_error(std::string(kTooManyKeyPackageExtensions));
  if (has_duplicate_extension(kp.extensions)) return make_error("key package lists an extension twice");
  return {};
}

Status validate_key_package(const KeyPackage& kp, uint64_t now, uint64_t max_lifetime) {
  // Empty GroupRequirements puts no group-context demands on the leaf. A max_lifetime of 0 turns
  // off the length bound in check_lifetime.
  return validate_key_package(kp, GroupRequirements{}, LeafPolicy{now, max_lifetime});
}

void store_key_package(KeyValueStore& store, const KeyPackageBundle& b) {
  ByteWriter w;
  encode(w, b.key_package);
  tls::write_opaque(w, b.init_private.view());
  tls::write_opaque(w, b.encryption_private.view());
  SecretBytes value(w.take());
  store.put(record_key(record::kKeyPackage, b.ref), value.expose());
}

std::optional<KeyPackageBundle> load_key_package(const KeyValueStore& store, ByteView ref) {
  auto raw = store.get(record_key(record::kKeyPackage, ref));
  if (!raw) return std::nullopt;
  // The raw value holds private keys, so it is taken into SecretBytes at once. If any field fails
  // to read, or bytes are left over, the partly read keys are wiped and nothing is returned: a
  // record is read whole or not at all.
  SecretBytes held(std::move(*raw));
  ByteReader r(held.view());
  KeyPackageBundle b;
  Bytes init, enc;
  if (!decode(r, b.key_package).ok() || !tls::read_opaque(r, init).ok() ||
      !tls::read_opaque(r, enc).ok() || !r.empty()) {
    secure_wipe(init.data(), init.size());
    secure_wipe(enc.data(), enc.size());
    return std::nullopt;
  }
  b.init_private = SecretBytes(std::move(init));
  b.encryption_private = SecretBytes(std::move(enc));
  // The reference is not part of the stored value; it is restored from the key the record was
  // looked up by.
  b.ref = Bytes(ref.begin(), ref.end());
  return b;
}

void erase_key_package(KeyValueStore& store, ByteView ref) { store.erase(record_key(record::kKeyPackage, ref)); }

}  // namespace quendrel::mls
