#include "crypto/aead_parts.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace quendrel::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const EVP_CIPHER* cipher_of(Aead a) {
  switch (a) {
    case Aead::kAes128Gcm: return EVP_aes_128_gcm();
    case Aead::kAes256Gcm: return EVP_aes_256_gcm();
    case Aead::kChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// EVP lengths are ints; larger inputs go through in slices.
constexpr size_t kSlice = size_t{1} << 30;

template <class Update>
bool feed(Update update, EVP_CIPHER_CTX* ctx, uint8_t* out, ByteView in) {
  while (!in.empty()) {
    size_t n = std::min(in.size(), kSlice);
    int len = 0;
    if (update(ctx, out, &len, in.data(), static_cast<int>(n)) != 1) return false;
    if (out) out += n;
    in = in.subspan(n);
  }
  return true;
}

CipherCtxPtr new_ctx() {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("out of memory");
  return ctx;
}

bool sizes_ok(Aead a, ByteView key, ByteView nonce) {
  return key.size() == aead_key_size(a) && nonce.size() == kAeadNonceSize;
}

}  // namespace

bool aead_seal_parts(Aead a, ByteView key, ByteView nonce, std::span<const ByteView> aad_parts, ByteView plaintext,
                     std::span<uint8_t> out) {
  if (!sizes_ok(a, key, nonce) || out.size() != plaintext.size() + kAeadTagSize) return false;
  auto ctx = new_ctx();
  if (EVP_EncryptInit_ex(ctx.get(), cipher_of(a), nullptr, key.data(), nonce.data()) != 1) return false;
  for (ByteView part : aad_parts) {
    if (!feed(EVP_EncryptUpdate, ctx.get(), nullptr, part)) return false;
  }
  int fin = 0;
  uint8_t* tag = out.data() + plaintext.size();
  return feed(EVP_EncryptUpdate, ctx.get(), out.data(), plaintext) &&
         EVP_EncryptFinal_ex(ctx.get(), tag, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), tag) == 1;
}

bool aead_open_parts(Aead a, ByteView key, ByteView nonce, std::span<const ByteView> aad_parts, ByteView ciphertext,
                     std::span<uint8_t> out) {
  if (!sizes_ok(a, key, nonce) || ciphertext.size() < kAeadTagSize ||
      out.size() != ciphertext.size() - kAeadTagSize) {
    return false;
  }
  size_t n = out.size();
  uint8_t tag[kAeadTagSize];
  std::copy_n(ciphertext.data() + n, kAeadTagSize, tag);
  auto ctx = new_ctx();
  bool ok = EVP_DecryptInit_ex(ctx.get(), cipher_of(a), nullptr, key.data(), nonce.data()) == 1;
  for (ByteView part : aad_parts) ok = ok && feed(EVP_DecryptUpdate, ctx.get(), nullptr, part);
  int fin = 0;
  ok = ok && feed(EVP_DecryptUpdate, ctx.get(), out.data(), ciphertext.first(n)) &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
  if (!ok && n != 0) secure_wipe(out.data(), n);
  return ok;
}

}  // namespace quendrel::crypto
