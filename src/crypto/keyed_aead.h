// An AEAD key set up once in a libcrypto cipher context, so that each
// message only sets its nonce. A frame key or an SFrame key seals and opens
// many small messages; running the key schedule and allocating a context for
// every one of them would cost more than the cipher itself.
//
//   Result<KeyedAead> k = KeyedAead::make(Aead::kChaCha20Poly1305, key.view());
//   if (!k->seal(nonce, aad_parts, plaintext, out)) ...;
//
// The context holds the expanded key; it is wiped and freed with the object.
// Not thread-safe: its owner serialises every call on one object.
#pragma once

#include <memory>
#include <span>

#include "crypto/crypto.h"

struct evp_cipher_ctx_st;

namespace quendrel::crypto {

class KeyedAead {
 public:
  // Fails on a key of the wrong size for a.
  static Result<KeyedAead> make(Aead a, ByteView key);

  KeyedAead(KeyedAead&&) noexcept;
  KeyedAead& operator=(KeyedAead&&) noexcept;
  ~KeyedAead();

  Aead aead() const { return aead_; }

  // Sets key up in this context in place of its key, which it overwrites:
  // the key schedule runs again without a new context. False on a key of the
  // wrong size or a failure of the library; the context then holds no
  // usable key.
  [[nodiscard]] bool rekey(ByteView key);

  // As aead_seal_parts (crypto/aead_parts.h) under this key.
  [[nodiscard]] bool seal(ByteView nonce, std::span<const ByteView> aad_parts, ByteView plaintext,
                          std::span<uint8_t> out);
  // As aead_open_parts under this key; out is wiped on failure.
  [[nodiscard]] bool open(ByteView nonce, std::span<const ByteView> aad_parts, ByteView ciphertext,
                          std::span<uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  KeyedAead(Aead a, std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx);

  Aead aead_;
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace quendrel::crypto
