/*
 * Implements the libcrypto-backed primitives declared in crypto.h: randomness, SHA-2 digests, HMAC
 * and HKDF, AEAD seal and open, X25519 and Ed25519. Each allocated EVP key or context lives in a
 * unique_ptr with a deleter, so early error returns free it too. Input a caller can get wrong
 * comes back as an error Result. An unexpected libcrypto failure, such as an allocation or the
 * random generator, ends the process through libcrypto_fatal. The AEAD functions check sizes and
 * hand a single associated-data part to the multi-part functions.
 */
#include "crypto/crypto.h"

#include "crypto/aead_parts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace quendrel::crypto {
namespace {

// Deleters that let unique_ptr free libcrypto keys and contexts on every return path, the early
// error returns included.
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Any Hash other than kSha256 selects SHA-512; hash_size makes the same split, so output sizes and
// digests agree.
const EVP_MD* md_of(Hash h) { return h == Hash::kSha256 ? EVP_sha256() : EVP_sha512(); }

// Ends the process when libcrypto returns null from an allocation, so callers use the result
// unchecked; a non-null pointer passes through unchanged.
template <class P>
P check_alloc(P p) {
  if (!p) libcrypto_fatal("libcrypto allocation failed");
  return p;
}

const uint8_t kEmpty[1] = {0};
// An empty view may carry a null data pointer; a static byte gives libcrypto a valid address with
// length zero, so empty messages, keys and salts are accepted.
const uint8_t* ptr(ByteView v) { return v.empty() ? kEmpty : v.data(); }

// Runs as the library loads (for the static archive: as the host starts,
// ahead of the host's own constructors of default priority), before a host
// can register exit code and before any call can set libcrypto up with its
// default atexit cleanup.
__attribute__((constructor(101))) void set_up_libcrypto_without_exit_cleanup() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace

void libcrypto_fatal(const char* what) noexcept {
  // After OPENSSL_cleanup libcrypto refuses to be set up again. Before it,
  // the set-up at load has run, so this request does nothing more.
  if (OPENSSL_init_crypto(0, nullptr) != 1) {
    std::fprintf(stderr,
                 "quendrel: fatal: %s: libcrypto was shut down before this call (OPENSSL_cleanup ran: the "
                 "host called it, or it set libcrypto up before loading quendrel and the process is exiting)\n",
                 what);
    std::fflush(stderr);
    std::abort();
  }
  fatal(what);
}

// Returns at once on an empty span, so RAND_bytes is never asked for zero bytes; a failing
// generator ends the process instead of returning.
void random_fill(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) libcrypto_fatal("random generator failed");
}

Bytes random_bytes(size_t n) {
  Bytes b(n);
  random_fill(b);
  return b;
}

SecretBytes random_secret(size_t n) {
  SecretBytes s(n);
  random_fill(s.mut());
  return s;
}

// digest and hmac size their outputs from this, so the length libcrypto reports back is not
// needed.
size_t hash_size(Hash h) { return h == Hash::kSha256 ? 32 : 64; }

Bytes digest(Hash h, ByteView data) {
  Bytes out(hash_size(h));
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md_of(h), nullptr) != 1) libcrypto_fatal("digest failed");
  return out;
}

// The tag goes into secret storage because HKDF uses it as key material.
SecretBytes hmac(Hash h, ByteView key, ByteView data) {
  SecretBytes out(hash_size(h));
  unsigned int len = 0;
  if (!HMAC(md_of(h), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out.data(), &len))
    libcrypto_fatal("hmac failed");
  return out;
}

SecretBytes hkdf_extract(Hash h, ByteView salt, ByteView ikm) {
  // HKDF-Extract is HMAC with the salt as key; an empty salt means a string
  // of zeros of hash length, which HMAC treats identically to an empty key.
  return hmac(h, salt, ikm);
}

// Builds T(i) = HMAC(prk, T(i-1) || info || i) with T(0) empty, copying each block into out until
// len bytes are filled; the 255-block bound keeps the counter within a uint8_t. With SHA-256 and
// len 42, block 1 gives 32 bytes, block 2 the remaining 10, and the loop stops at done 42. len 0
// returns an empty result with no HMAC.
Result<SecretBytes> hkdf_expand(Hash h, ByteView prk, ByteView info, size_t len) {
  size_t hl = hash_size(h);
  if (len > 255 * hl) return make_error("hkdf expand: length too large");
  SecretBytes out(len);
  SecretBytes t;
  size_t done = 0;
  Bytes block;
  for (uint8_t i = 1; done < len; ++i) {
    block.clear();
    append(block, t.view());
    append(block, info);
    block.push_back(i);
    t = hmac(h, prk, block);
    size_t n = std::min(hl, len - done);
    std::copy_n(t.data(), n, out.data() + done);
    done += n;
  }
  // block holds the previous output block, which is key material, so it is wiped before it is
  // freed.
  secure_wipe(block.data(), block.size());
  return out;
}

// Only AES-128-GCM takes a 16-byte key; AES-256-GCM and ChaCha20-Poly1305 take 32.
size_t aead_key_size(Aead a) { return a == Aead::kAes128Gcm ? 16 : 32; }

// Sizes are checked here, so aead_seal_parts, given the exact output length, can only fail inside
// the cipher; the single aad becomes a one-element parts list.
Result<Bytes> aead_seal(Aead a, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (key.size() != aead_key_size(a)) return make_error("aead: bad key size");
  if (nonce.size() != kAeadNonceSize) return make_error("aead: bad nonce size");
  Bytes out(plaintext.size() + kAeadTagSize);
  const ByteView parts[] = {aad};
  if (!aead_seal_parts(a, key, nonce, parts, plaintext, out)) return make_error("aead: seal failed");
  return out;
}

Result<Bytes> aead_open(Aead a, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (key.size() != aead_key_size(a)) return make_error("aead: bad key size");
  if (nonce.size() != kAeadNonceSize) return make_error("aead: bad nonce size");
  // Checked before the subtraction below, which would wrap for a ciphertext shorter than the tag;
  // the same text as a wrong tag gives callers one kind of failure.
  if (ciphertext.size() < kAeadTagSize) return make_error("authentication failed");
  Bytes out(ciphertext.size() - kAeadTagSize);
  const ByteView parts[] = {aad};
  if (!aead_open_parts(a, key, nonce, parts, ciphertext, out)) return make_error("authentication failed");
  return out;
}

namespace {

// Null when libcrypto rejects the key; every caller checks the size first and tests the pointer.
PkeyPtr raw_private(int type, ByteView key) {
  return PkeyPtr(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}

// A 32-byte raw public key fits both X25519 and Ed25519; any other reported length is an error.
Result<Bytes> raw_public_of(EVP_PKEY* pkey) {
  Bytes pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) != 1 || len != 32)
    return make_error("cannot read public key");
  return pub;
}

}  // namespace

// Any 32 bytes form a valid X25519 private key, so plain random bytes serve.
SecretBytes x25519_generate() { return random_secret(kX25519KeySize); }

Result<Bytes> x25519_public(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) return make_error("x25519: bad private key size");
  PkeyPtr pkey = raw_private(EVP_PKEY_X25519, private_key);
  if (!pkey) return make_error("x25519: bad private key");
  return raw_public_of(pkey.get());
}

// A peer key libcrypto will not load and a failed derivation return errors; only allocating the
// context ends the process.
Result<SecretBytes> x25519_dh(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != kX25519KeySize || peer_public.size() != kX25519KeySize)
    return make_error("x25519: bad key size");
  PkeyPtr priv = raw_private(EVP_PKEY_X25519, private_key);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!priv || !peer) return make_error("x25519: bad key");
  PkeyCtxPtr ctx(check_alloc(EVP_PKEY_CTX_new(priv.get(), nullptr)));
  SecretBytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    return make_error("x25519: key agreement failed");
  // ORs all 32 bytes with no early exit, so acc is zero only for an all-zero secret and the same
  // bytes are read whatever their values.
  uint8_t acc = 0;
  for (size_t i = 0; i < 32; ++i) acc |= out[i];
  if (acc == 0) return make_error("x25519: key agreement failed");
  return out;
}

bool x25519_public_key_usable(ByteView public_key) {
  if (public_key.size() != kX25519KeySize) return false;
  // The u-coordinates of order 1, 2, 4 and 8 below 2^255, and the
  // non-reduced forms p, p + 1 of 0 and 1 (p - 1 is the point of order 2).
  // X25519 ignores the top bit, so it is masked before comparing.
  static constexpr uint8_t kSmallOrder[][kX25519KeySize] = {
      {0},
      {1},
      {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
       0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
      {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
       0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  // For each listed encoding, byte differences are OR-ed over all 32 bytes with no early exit; a
  // zero diff is an exact match and the key is refused.
  for (const auto& bad : kSmallOrder) {
    uint8_t diff = static_cast<uint8_t>((public_key[kX25519KeySize - 1] & 0x7f) ^ bad[kX25519KeySize - 1]);
    for (size_t i = 0; i + 1 < kX25519KeySize; ++i) diff |= static_cast<uint8_t>(public_key[i] ^ bad[i]);
    if (diff == 0) return false;
  }
  return true;
}

SecretBytes ed25519_generate() { return random_secret(kEd25519SeedSize); }

Result<Bytes> ed25519_public(ByteView seed) {
  if (seed.size() != kEd25519SeedSize) return make_error("ed25519: bad private key size");
  PkeyPtr pkey = raw_private(EVP_PKEY_ED25519, seed);
  if (!pkey) return make_error("ed25519: bad private key");
  return raw_public_of(pkey.get());
}

// Ed25519 signs the whole message in one pass, so the init takes no digest and the one-shot
// EVP_DigestSign replaces an update and final pair.
Result<Bytes> ed25519_sign(ByteView seed, ByteView message) {
  if (seed.size() != kEd25519SeedSize) return make_error("ed25519: bad private key size");
  PkeyPtr pkey = raw_private(EVP_PKEY_ED25519, seed);
  if (!pkey) return make_error("ed25519: bad private key");
  MdCtxPtr ctx(check_alloc(EVP_MD_CTX_new()));
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 || len != sig.size())
    return make_error("ed25519: signing failed");
  return sig;
}

// Wrong sizes, a key libcrypto rejects and a signature that fails all give false alike; only a
// failed context allocation ends the process.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicSize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!pkey) return false;
  MdCtxPtr ctx(check_alloc(EVP_MD_CTX_new()));
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size()) == 1;
}

}  // namespace quendrel::crypto
