// An HMAC key set up once in a libcrypto MAC context: the key's padded blocks
// are hashed at set-up, so each message then costs only its own hashing. For
// many HKDF-Expand calls under one pseudorandom key (a receiver expanding the
// keys of many SFrame KIDs from one base key), where a one-shot HMAC per call
// spends most of its time fetching and setting up.
//
//   KeyedHmac prk = KeyedHmac::make(Hash::kSha256, secret.view());
//   prk.expand_block(info, out);  // HKDF-Expand(prk, info, out.size())
//
// The context holds the key; libcrypto wipes it when the object goes.
// Not thread-safe: its owner serialises every call on one object.
#pragma once

#include <memory>
#include <span>

#include "crypto/crypto.h"

struct evp_mac_ctx_st;

namespace quendrel::crypto {

class KeyedHmac {
 public:
  // A libcrypto failure here ends the process, as a failing one-shot HMAC
  // does.
  static KeyedHmac make(Hash h, ByteView key);

  KeyedHmac(KeyedHmac&&) noexcept;
  KeyedHmac& operator=(KeyedHmac&&) noexcept;
  ~KeyedHmac();

  // HKDF-Expand(key, info, out.size()) for an output of at most one hash
  // length: HMAC(key, info || 0x01), cut to out's size.
  void expand_block(ByteView info, std::span<uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  KeyedHmac(Hash h, std::unique_ptr<evp_mac_ctx_st, CtxFree> ctx);

  Hash hash_;
  std::unique_ptr<evp_mac_ctx_st, CtxFree> ctx_;
};

}  // namespace quendrel::crypto
