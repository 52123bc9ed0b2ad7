/*
 * Encodes, decodes, signs, verifies and references a KeyPackage. encode_tbs writes every field
 * except the signature, and that prefix is what gets signed. Verification uses the signature key
 * carried in the package's own leaf node. The reference hashes the complete encoding, signature
 * included.
 */
#include "mls/messages/key_package.h"

#include "mls/crypto/labeled.h"
#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

void encode_tbs(ByteWriter& w, const KeyPackage& v) {
  w.u16be(v.version);
  w.u16be(v.cipher_suite);
  tls::write_opaque(w, v.init_key);
  encode(w, v.leaf_node);
  encode(w, v.extensions);
}

}  // namespace

void encode(ByteWriter& w, const KeyPackage& v) {
  encode_tbs(w, v);
  tls::write_opaque(w, v.signature);
}

Status decode(ByteReader& r, KeyPackage& v) {
  QTRY(tls::read_u16(r, v.version));
  QTRY(tls::read_u16(r, v.cipher_suite));
  QTRY(tls::read_opaque(r, v.init_key));
  QTRY(decode(r, v.leaf_node));
  QTRY(decode(r, v.extensions, kTooManyKeyPackageExtensions));
  return tls::read_opaque(r, v.signature);
}

Result<Bytes> key_package_tbs(const KeyPackage& v) {
  ByteWriter w;
  encode_tbs(w, v);
  return tls::finish(w);
}

Status sign_key_package(KeyPackage& v, ByteView signature_private) {
  QTRY_ASSIGN(Bytes tbs, key_package_tbs(v));
  QTRY_ASSIGN(v.signature, sign_with_label(signature_private, "KeyPackageTBS", tbs));
  return {};
}

bool verify_key_package(const KeyPackage& v) {
  auto tbs = key_package_tbs(v);
  // The public key is read from the package itself, so this proves only that the holder of that
  // leaf key signed it.
  return tbs.ok() && verify_with_label(v.leaf_node.signature_key, "KeyPackageTBS", *tbs, v.signature);
}

Result<Bytes> key_package_ref(const KeyPackage& v) {
  // Serialization fails for a package too long for a vector, so such a package gets no reference.
  QTRY_ASSIGN(Bytes encoded, tls::serialize(v));
  return ref_hash(kKeyPackageRefLabel, encoded);
}

}  // namespace quendrel::mls
