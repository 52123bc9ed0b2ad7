// The only door to libcrypto. Nothing outside src/crypto includes OpenSSL
// headers; everything here checks every EVP call and wipes what it derives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::crypto {

// libcrypto is set up when the library loads, without the cleanup it would
// otherwise register with atexit, so that a host's atexit handlers, static
// destructors and threads still running at exit find it whole. A host that
// set libcrypto up before this library loaded keeps its own choice.
//
// Ends the process for a libcrypto call that does not fail while libcrypto is
// whole; when libcrypto has been shut down (OPENSSL_cleanup ran, called by
// the host or by the exit handler of a host's own set-up), the text says so
// instead of blaming the call.
[[noreturn]] void libcrypto_fatal(const char* what) noexcept;

// Randomness from the operating system's generator. A failing generator is a
// broken invariant: the process ends rather than continue with weak keys.
void random_fill(std::span<uint8_t> out);
Bytes random_bytes(size_t n);
SecretBytes random_secret(size_t n);

enum class Hash { kSha256, kSha512 };
size_t hash_size(Hash h);

Bytes digest(Hash h, ByteView data);
inline Bytes sha256(ByteView data) { return digest(Hash::kSha256, data); }
SecretBytes hmac(Hash h, ByteView key, ByteView data);

SecretBytes hkdf_extract(Hash h, ByteView salt, ByteView ikm);
// Fails only when len exceeds 255 hash lengths.
Result<SecretBytes> hkdf_expand(Hash h, ByteView prk, ByteView info, size_t len);

enum class Aead { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
constexpr size_t kAeadNonceSize = 12;
constexpr size_t kAeadTagSize = 16;
size_t aead_key_size(Aead a);

// Ciphertext followed by the 16-byte tag. Fails on a key or nonce of the
// wrong size.
Result<Bytes> aead_seal(Aead a, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Fails with "authentication failed" on a wrong tag or a ciphertext shorter
// than the tag; the partial plaintext is wiped before returning.
Result<Bytes> aead_open(Aead a, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

constexpr size_t kX25519KeySize = 32;
SecretBytes x25519_generate();
Result<Bytes> x25519_public(ByteView private_key);
// Refuses an all-zero shared secret (a small-order peer key).
Result<SecretBytes> x25519_dh(ByteView private_key, ByteView peer_public);
// A public key that someone can encrypt to: 32 bytes, and not one of the
// small-order points (in any of their encodings) with which every key
// agreement would come out zero and be refused. A plain comparison, no
// scalar multiplication.
bool x25519_public_key_usable(ByteView public_key);

constexpr size_t kEd25519SeedSize = 32;
constexpr size_t kEd25519PublicSize = 32;
constexpr size_t kEd25519SignatureSize = 64;
SecretBytes ed25519_generate();
Result<Bytes> ed25519_public(ByteView seed);
Result<Bytes> ed25519_sign(ByteView seed, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace quendrel::crypto
