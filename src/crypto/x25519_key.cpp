/*
 * Keeps an X25519 private key loaded in a libcrypto key object behind an Impl, reading its public
 * half once when the key is made. from_private checks and loads the key and stores the public
 * bytes beside the Impl. dh then derives against each peer key from that loaded object, refusing
 * an all-zero result as x25519_dh does.
 */
#include "crypto/x25519_key.h"

#include <openssl/evp.h>

#include "crypto/crypto.h"

namespace quendrel::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace

// The header only declares Impl, so it needs no OpenSSL header.
struct X25519Key::Impl {
  PkeyPtr pkey;
};

X25519Key::X25519Key(std::unique_ptr<Impl> impl, Bytes pub) : impl_(std::move(impl)), public_(std::move(pub)) {}
X25519Key::X25519Key(X25519Key&&) noexcept = default;
X25519Key& X25519Key::operator=(X25519Key&&) noexcept = default;
X25519Key::~X25519Key() = default;

// A key libcrypto will not load and a public half it cannot read both return errors, before any
// Impl is allocated.
Result<X25519Key> X25519Key::from_private(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) return make_error("x25519: bad private key size");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!pkey) return make_error("x25519: bad private key");
  Bytes pub(kX25519KeySize);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != kX25519KeySize)
    return make_error("cannot read public key");
  auto impl = std::make_unique<Impl>();
  impl->pkey = std::move(pkey);
  return X25519Key(std::move(impl), std::move(pub));
}

// Each call makes its own derivation context on the loaded key; a peer key that will not load and
// a failed derivation return errors, and a failed context allocation ends the process.
Result<SecretBytes> X25519Key::dh(ByteView peer_public) const {
  if (peer_public.size() != kX25519KeySize) return make_error("x25519: bad key size");
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return make_error("x25519: bad key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->pkey.get(), nullptr));
  if (!ctx) libcrypto_fatal("libcrypto allocation failed");
  SecretBytes out(kX25519KeySize);
  size_t len = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kX25519KeySize)
    return make_error("x25519: key agreement failed");
  // Zero only when every byte of the secret is zero; all 32 bytes are read either way.
  uint8_t acc = 0;
  for (size_t i = 0; i < kX25519KeySize; ++i) acc |= out[i];
  if (acc == 0) return make_error("x25519: key agreement failed");
  return out;
}

}  // namespace quendrel::crypto
