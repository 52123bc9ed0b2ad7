#include "crypto/aead_parts.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <type_traits>

#include "crypto/keyed_aead.h"

namespace quendrel::crypto {
namespace {

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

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
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) libcrypto_fatal("libcrypto allocation failed");
  return ctx;
}

bool sizes_ok(Aead a, ByteView key, ByteView nonce) {
  return key.size() == aead_key_size(a) && nonce.size() == kAeadNonceSize;
}

// Copies a short part with a few fixed-size moves, which the compiler keeps
// inline; a library memcpy call for each of a frame's few-byte parts cost
// more than the bytes. Pieces may overlap; nothing is read outside src.
void copy_short(uint8_t* dst, const uint8_t* src, size_t n) {
  auto move = [&](size_t at, auto width) { std::memcpy(dst + at, src + at, decltype(width)::value); };
  using W16 = std::integral_constant<size_t, 16>;
  using W8 = std::integral_constant<size_t, 8>;
  using W4 = std::integral_constant<size_t, 4>;
  using W1 = std::integral_constant<size_t, 1>;
  if (n >= 16) {
    for (size_t at = 0; at + 16 <= n; at += 16) move(at, W16{});
    move(n - 16, W16{});
  } else if (n >= 8) {
    move(0, W8{});
    move(n - 8, W8{});
  } else if (n >= 4) {
    move(0, W4{});
    move(n - 4, W4{});
  } else {
    for (size_t at = 0; at < n; ++at) move(at, W1{});
  }
}

// Feeds the associated data. Several short parts go in as one update:
// each update costs about as much as hashing a few dozen bytes. Callers
// skip it for no parts at all (frames have none): entering it, mostly its
// stack buffer's guard, cost 10 ns of a frame's seal and open.
template <class Update>
bool feed_aad(Update update, EVP_CIPHER_CTX* ctx, std::span<const ByteView> parts) {
  constexpr size_t kJoinUpTo = 128;
  size_t total = 0;
  for (ByteView part : parts) total += part.size();
  if (parts.size() > 1 && total <= kJoinUpTo) {
    uint8_t joined[kJoinUpTo];
    size_t n = 0;
    for (ByteView part : parts) {
      copy_short(joined + n, part.data(), part.size());
      n += part.size();
    }
    return feed(update, ctx, nullptr, ByteView(joined, n));
  }
  for (ByteView part : parts) {
    if (!feed(update, ctx, nullptr, part)) return false;
  }
  return true;
}

// The tag travels as a cipher parameter: OpenSSL 3 turns the older
// EVP_CIPHER_CTX_ctrl calls into the same parameter exchange, but only after
// building and searching a parameter list of its own on every call, which
// for a small frame costs as much as a tenth of the cipher's work.
bool get_tag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool set_tag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// libcrypto's ChaCha20-Poly1305 code for processors with AVX-512 returns with
// the upper halves of the vector registers still in use. Until something
// clears them, every SSE instruction pays for that state: libcrypto's own
// set-up of the next message and all of this library's code after a seal or
// an open ran a third slower or worse (a node's send without its cipher took
// 177 ns instead of 49 ns, a seal plus an open of 160 bytes 1.44 us instead
// of 1.17 us). Clearing them costs one instruction per message.
#if defined(__x86_64__)
bool has_avx() {
  static const bool yes = __builtin_cpu_supports("avx");
  return yes;
}

__attribute__((target("avx"))) void zero_upper_avx() { _mm256_zeroupper(); }
#endif

void clear_upper_vector_state() {
#if defined(__x86_64__)
  if (has_avx()) zero_upper_avx();
#endif
}

// One message on a context. With cipher and key the context is set up
// afresh; without them it keeps the key it holds and takes only the nonce.
bool seal_on(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const uint8_t* key, ByteView nonce,
             std::span<const ByteView> aad_parts, ByteView plaintext, std::span<uint8_t> out) {
  if (nonce.size() != kAeadNonceSize || out.size() != plaintext.size() + kAeadTagSize) return false;
  if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nonce.data()) != 1) return false;
  if (!aad_parts.empty() && !feed_aad(EVP_EncryptUpdate, ctx, aad_parts)) return false;
  int fin = 0;
  uint8_t* tag = out.data() + plaintext.size();
  const bool ok = feed(EVP_EncryptUpdate, ctx, out.data(), plaintext) && EVP_EncryptFinal_ex(ctx, tag, &fin) == 1 &&
                  get_tag(ctx, tag);
  clear_upper_vector_state();
  return ok;
}

bool open_on(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const uint8_t* key, ByteView nonce,
             std::span<const ByteView> aad_parts, ByteView ciphertext, std::span<uint8_t> out) {
  if (nonce.size() != kAeadNonceSize || ciphertext.size() < kAeadTagSize ||
      out.size() != ciphertext.size() - kAeadTagSize) {
    return false;
  }
  size_t n = out.size();
  uint8_t tag[kAeadTagSize];
  std::copy_n(ciphertext.data() + n, kAeadTagSize, tag);
  bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key, nonce.data()) == 1 &&
            (aad_parts.empty() || feed_aad(EVP_DecryptUpdate, ctx, aad_parts));
  int fin = 0;
  ok = ok && feed(EVP_DecryptUpdate, ctx, out.data(), ciphertext.first(n)) &&
       set_tag(ctx, tag) &&
       EVP_DecryptFinal_ex(ctx, out.data() + n, &fin) == 1;
  clear_upper_vector_state();
  if (!ok && n != 0) secure_wipe(out.data(), n);
  return ok;
}

}  // namespace

bool aead_seal_parts(Aead a, ByteView key, ByteView nonce, std::span<const ByteView> aad_parts, ByteView plaintext,
                     std::span<uint8_t> out) {
  if (!sizes_ok(a, key, nonce)) return false;
  auto ctx = new_ctx();
  return seal_on(ctx.get(), cipher_of(a), key.data(), nonce, aad_parts, plaintext, out);
}

bool aead_open_parts(Aead a, ByteView key, ByteView nonce, std::span<const ByteView> aad_parts, ByteView ciphertext,
                     std::span<uint8_t> out) {
  if (!sizes_ok(a, key, nonce)) return false;
  auto ctx = new_ctx();
  return open_on(ctx.get(), cipher_of(a), key.data(), nonce, aad_parts, ciphertext, out);
}

// ---- KeyedAead ----

void KeyedAead::CtxFree::operator()(evp_cipher_ctx_st* ctx) const {
  // Freeing the context clears the expanded key it holds.
  EVP_CIPHER_CTX_free(ctx);
}

Result<KeyedAead> KeyedAead::make(Aead a, ByteView key) {
  if (key.size() != aead_key_size(a)) return make_error("aead: bad key size");
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) libcrypto_fatal("libcrypto allocation failed");
  // The key schedule runs here, once; each message then sets only its nonce.
  if (EVP_CipherInit_ex(ctx.get(), cipher_of(a), nullptr, key.data(), nullptr, 1) != 1) {
    return make_error("aead: key set-up failed");
  }
  return KeyedAead(a, std::move(ctx));
}

bool KeyedAead::rekey(ByteView key) {
  return key.size() == aead_key_size(aead_) &&
         EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr, -1) == 1;
}

KeyedAead::KeyedAead(Aead a, std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx) : aead_(a), ctx_(std::move(ctx)) {}
KeyedAead::KeyedAead(KeyedAead&&) noexcept = default;
KeyedAead& KeyedAead::operator=(KeyedAead&&) noexcept = default;
KeyedAead::~KeyedAead() = default;

bool KeyedAead::seal(ByteView nonce, std::span<const ByteView> aad_parts, ByteView plaintext,
                     std::span<uint8_t> out) {
  return seal_on(ctx_.get(), nullptr, nullptr, nonce, aad_parts, plaintext, out);
}

bool KeyedAead::open(ByteView nonce, std::span<const ByteView> aad_parts, ByteView ciphertext,
                     std::span<uint8_t> out) {
  return open_on(ctx_.get(), nullptr, nullptr, nonce, aad_parts, ciphertext, out);
}

}  // namespace quendrel::crypto
