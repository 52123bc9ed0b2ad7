#include "mls/messages/update_path.h"

#include "mls/crypto/suite.h"
#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {
// A path secret sealed with the suite's AEAD.
constexpr size_t kPathSecretCiphertextSize = kHashSize + kAeadTagSize;
}  // namespace

void encode(ByteWriter& w, const HPKECiphertext& v) {
  tls::write_opaque(w, v.kem_output);
  tls::write_opaque(w, v.ciphertext);
}

Status decode(ByteReader& r, HPKECiphertext& v) {
  QTRY(tls::read_opaque(r, v.kem_output));
  return tls::read_opaque(r, v.ciphertext);
}

void encode(ByteWriter& w, const UpdatePathNode& v) {
  tls::write_opaque(w, v.encryption_key);
  tls::write_vector_of(w, v.encrypted_path_secret, [](ByteWriter& w2, const HPKECiphertext& c) { encode(w2, c); });
}

Status decode(ByteReader& r, UpdatePathNode& v) {
  QTRY(tls::read_opaque(r, v.encryption_key));
  // Every ciphertext of the suite's path secret has one size: refused as it
  // is read, a list of empty ones (2 bytes each on the wire, 48 held) no
  // longer costs a receiver 24 bytes per byte of commit.
  return tls::read_vector_of(
      r, v.encrypted_path_secret, [](ByteReader& r2, HPKECiphertext& c) { return decode(r2, c); }, kMaxGroupSize,
      kTooManyPathCiphertexts, [](const HPKECiphertext& c) -> Status {
        if (c.kem_output.size() != kKemPublicSize || c.ciphertext.size() != kPathSecretCiphertextSize) {
          return make_error("path secret ciphertext of the wrong size");
        }
        return {};
      });
}

void encode(ByteWriter& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  tls::write_vector_of(w, v.nodes, [](ByteWriter& w2, const UpdatePathNode& n) { encode(w2, n); });
}

Status decode(ByteReader& r, UpdatePath& v) {
  QTRY(decode(r, v.leaf_node));
  return tls::read_vector_of(
      r, v.nodes, [](ByteReader& r2, UpdatePathNode& n) { return decode(r2, n); }, kMaxTreeDepth, kPathTooLong);
}

}  // namespace quendrel::mls
