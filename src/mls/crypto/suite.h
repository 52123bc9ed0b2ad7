// Cipher suite 0x0001, MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519: the one
// suite this implementation speaks. Sizes and the hash, MAC and AEAD of the
// suite live here so that no other file names a primitive directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "crypto/crypto.h"

namespace quendrel::mls {

inline constexpr uint16_t kCipherSuite = 0x0001;
inline constexpr uint16_t kProtocolVersion = 1;  // mls10
// The refusal of any message, key package or Welcome of another version.
inline constexpr std::string_view kUnsupportedVersionText = "unsupported protocol version";

inline constexpr size_t kHashSize = 32;        // Nh, also KDF.Nh
inline constexpr size_t kAeadKeySize = 16;     // AES-128-GCM
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kKemPublicSize = 32;   // X25519
inline constexpr size_t kKemPrivateSize = 32;
inline constexpr size_t kSignaturePublicSize = crypto::kEd25519PublicSize;
inline constexpr size_t kSignaturePrivateSize = crypto::kEd25519SeedSize;
inline constexpr size_t kSignatureSize = crypto::kEd25519SignatureSize;

inline Bytes suite_hash(ByteView data) { return crypto::sha256(data); }
inline SecretBytes suite_mac(ByteView key, ByteView data) {
  return crypto::hmac(crypto::Hash::kSha256, key, data);
}
inline SecretBytes suite_extract(ByteView salt, ByteView ikm) {
  return crypto::hkdf_extract(crypto::Hash::kSha256, salt, ikm);
}
inline Result<Bytes> suite_aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView pt) {
  return crypto::aead_seal(crypto::Aead::kAes128Gcm, key, nonce, aad, pt);
}
inline Result<Bytes> suite_aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ct) {
  return crypto::aead_open(crypto::Aead::kAes128Gcm, key, nonce, aad, ct);
}

}  // namespace quendrel::mls
