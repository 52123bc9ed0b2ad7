// The raw libcrypto baselines the library's roads are measured against: the
// fastest honest use of OpenSSL for one message after another under one key,
// that is one cipher context keyed once, each message setting only its
// nonce, sealing into and opening from buffers allocated once, the tag
// read and set as a cipher parameter (OpenSSL 3's own form; its older ctrl
// call builds and searches a parameter list on every call on top of that),
// and the upper halves of the vector registers cleared after each message as
// the library clears them (libcrypto's ChaCha20-Poly1305 leaves them in use,
// which slows every SSE instruction after it, its own included).
// Only the benchmarks include OpenSSL directly; the library goes through
// src/crypto.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quendrel::bench {

class RawAead {
 public:
  enum Cipher { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

  RawAead(Cipher c, const std::vector<uint8_t>& key) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = c == kAes128Gcm   ? EVP_aes_128_gcm()
                               : c == kAes256Gcm ? EVP_aes_256_gcm()
                                                 : EVP_chacha20_poly1305();
    if (!ctx_ || EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), nullptr, 1) != 1) std::abort();
  }
  ~RawAead() { EVP_CIPHER_CTX_free(ctx_); }
  RawAead(const RawAead&) = delete;
  RawAead& operator=(const RawAead&) = delete;

  // Ciphertext then 16-byte tag into out (in.size() + 16 bytes).
  void seal(const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1 ||
        (aad_len != 0 && EVP_EncryptUpdate(ctx_, nullptr, &len, aad, static_cast<int>(aad_len)) != 1) ||
        EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx_, out + n, &len) != 1 || !tag_param(out + n, EVP_CIPHER_CTX_get_params)) {
      std::abort();
    }
    clear_upper_vector_state();
  }

  // Opens n + 16 bytes at in into out (n bytes); false on a wrong tag.
  bool open(const uint8_t* nonce, const uint8_t* aad, size_t aad_len, const uint8_t* in, size_t n, uint8_t* out) {
    int len = 0;
    const bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
                    (aad_len == 0 || EVP_DecryptUpdate(ctx_, nullptr, &len, aad, static_cast<int>(aad_len)) == 1) &&
                    EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1 &&
                    tag_param(const_cast<uint8_t*>(in + n), EVP_CIPHER_CTX_set_params) &&
                    EVP_DecryptFinal_ex(ctx_, out + n, &len) == 1;
    clear_upper_vector_state();
    return ok;
  }

 private:
#if defined(__x86_64__)
  __attribute__((target("avx"))) static void zero_upper_avx() { _mm256_zeroupper(); }
#endif
  static void clear_upper_vector_state() {
#if defined(__x86_64__)
    static const bool has_avx = __builtin_cpu_supports("avx");
    if (has_avx) zero_upper_avx();
#endif
  }

  template <class Exchange>
  bool tag_param(uint8_t* tag, Exchange exchange) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, 16),
                           OSSL_PARAM_construct_end()};
    return exchange(ctx_, params) == 1;
  }

  EVP_CIPHER_CTX* ctx_;
};

}  // namespace quendrel::bench
