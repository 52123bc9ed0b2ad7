// An X25519 private key loaded once. Loading computes the public half, so a
// caller that needs both the public key and a key agreement (every HPKE
// encapsulation) pays one scalar multiplication less than with x25519_public
// followed by x25519_dh.
#pragma once

#include <memory>

#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::crypto {

class X25519Key {
 public:
  // Fails on a key that is not 32 bytes.
  static Result<X25519Key> from_private(ByteView private_key);

  X25519Key(X25519Key&&) noexcept;
  X25519Key& operator=(X25519Key&&) noexcept;
  ~X25519Key();

  const Bytes& public_key() const { return public_; }
  // Refuses an all-zero shared secret (a small-order peer key), as x25519_dh.
  Result<SecretBytes> dh(ByteView peer_public) const;

 private:
  struct Impl;
  X25519Key(std::unique_ptr<Impl> impl, Bytes pub);

  std::unique_ptr<Impl> impl_;
  Bytes public_;
};

}  // namespace quendrel::crypto
