// HPKE (RFC 9180) in base mode for the one suite MLS cipher suite 1 uses:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::mls::hpke {

struct KeyPair {
  SecretBytes private_key;  // 32 bytes, X25519 scalar as serialised by RFC 9180
  Bytes public_key;         // 32 bytes
};

// DeriveKeyPair(ikm). Deterministic; any ikm length is accepted.
KeyPair derive_key_pair(ByteView ikm);
// GenerateKeyPair: DeriveKeyPair over 32 fresh random bytes.
KeyPair generate_key_pair();
// The public key of a serialised private key; fails on a wrong size.
Result<Bytes> public_key_of(ByteView private_key);

// An encryption context of one HPKE exchange. Each seal or open uses the
// next sequence number, so a context must see messages in order.
class Context {
 public:
  Context(SecretBytes key, SecretBytes base_nonce) : key_(std::move(key)), base_nonce_(std::move(base_nonce)) {}

  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  Result<Bytes> open(ByteView aad, ByteView ciphertext);

 private:
  Bytes next_nonce();

  SecretBytes key_;
  SecretBytes base_nonce_;
  uint64_t seq_ = 0;
};

struct SenderContext {
  Bytes enc;  // the encapsulated key (the ephemeral public key)
  Context context;
};

// SetupBaseS with a fresh ephemeral key, and with a caller's ephemeral key
// (reproducible runs and published vectors).
Result<SenderContext> setup_base_s(ByteView recipient_public, ByteView info);
Result<SenderContext> setup_base_s(ByteView recipient_public, ByteView info, const KeyPair& ephemeral);

// SetupBaseR.
Result<Context> setup_base_r(ByteView enc, ByteView recipient_private, ByteView info);

// Single-shot SealBase / OpenBase.
struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
Result<Sealed> seal_base(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext);
Result<Bytes> open_base(ByteView enc, ByteView recipient_private, ByteView info, ByteView aad,
                        ByteView ciphertext);

}  // namespace quendrel::mls::hpke
