/*
 * Builds the labelled EncryptContext that MLS uses as HPKE info and runs single-shot base-mode
 * HPKE over it. The two encrypt forms differ only in where setup_base_s gets the ephemeral key;
 * seal_in then seals once with an empty AAD and pairs the encapsulation with the ciphertext.
 * Decryption rebuilds the same info, so any difference in label or context makes open_base fail.
 */
#include "mls/crypto/encrypt_with_label.h"

#include "common/byte_writer.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

// The contexts are a GroupContext and a Welcome's encrypted_group_info,
// which a vector holds, or else no EncryptContext exists.
Result<Bytes> encrypt_context(std::string_view label, ByteView context) {
  static constexpr std::string_view kPrefix = "MLS 1.0 ";
  // The 8 spare bytes cover the two varint length prefixes, at most 4 bytes each.
  ByteWriter w(kPrefix.size() + label.size() + context.size() + 8);
  // The label's length counts the prefix: a 14-byte label gives 8 + 14 = 22, one varint byte.
  tls::write_varint(w, kPrefix.size() + label.size());
  w.bytes(as_bytes(kPrefix));
  w.bytes(as_bytes(label));
  tls::write_opaque(w, context);
  return tls::finish(w);
}

Result<hpke::Sealed> seal_in(hpke::SenderContext s, ByteView plaintext) {
  QTRY_ASSIGN(Bytes ct, s.context.seal({}, plaintext));
  return hpke::Sealed{std::move(s.enc), std::move(ct)};
}

}  // namespace

Result<hpke::Sealed> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                        ByteView plaintext) {
  QTRY_ASSIGN(Bytes info, encrypt_context(label, context));
  QTRY_ASSIGN(auto s, hpke::setup_base_s(public_key, info));
  return seal_in(std::move(s), plaintext);
}

Result<hpke::Sealed> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                        ByteView plaintext, const hpke::KeyPair& ephemeral) {
  QTRY_ASSIGN(Bytes info, encrypt_context(label, context));
  QTRY_ASSIGN(auto s, hpke::setup_base_s(public_key, info, ephemeral));
  return seal_in(std::move(s), plaintext);
}

Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext) {
  QTRY_ASSIGN(Bytes info, encrypt_context(label, context));
  QTRY_ASSIGN(Bytes pt, hpke::open_base(kem_output, private_key, info, {}, ciphertext));
  return SecretBytes(std::move(pt));
}

}  // namespace quendrel::mls
