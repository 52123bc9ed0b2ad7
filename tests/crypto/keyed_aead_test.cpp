/*
 * Checks KeyedAead, a context built once from an algorithm and key. It is run against the RFC 8439
 * ChaCha20-Poly1305 vector and compared with one-shot aead_seal for every algorithm, with
 * associated data passed as a list of parts. It also checks that a failed open zeroes the output
 * and does not spoil the context for the next message, and that a key of the wrong size is
 * refused.
 */
#include "crypto/keyed_aead.h"

#include <gtest/gtest.h>

#include <array>

#include "crypto/aead_parts.h"
#include "support/testdata.h"

namespace quendrel::crypto {
namespace {

using quendrel::testing::hex;

TEST(KeyedAead, Rfc8439VectorThroughAKeyedContext) {
  auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("070000004041424344454647");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  auto k = KeyedAead::make(Aead::kChaCha20Poly1305, key);
  ASSERT_TRUE(k.ok());
  const ByteView parts[] = {aad};
  // The output must hold the ciphertext plus the tag, which occupies the last 16 bytes.
  Bytes ct(pt.size() + kAeadTagSize);
  ASSERT_TRUE(k->seal(nonce, parts, as_bytes(pt), ct));
  EXPECT_EQ(to_hex(ByteView(ct).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  Bytes back(pt.size());
  ASSERT_TRUE(k->open(nonce, parts, ct, back));
  EXPECT_EQ(back, to_bytes(pt));
}

// One context serves many messages in both directions, each only with its
// own nonce, and gives what a fresh context per message gives; a refused
// message leaves it able to open the next.
TEST(KeyedAead, ManyMessagesMatchOneShotSealing) {
  for (Aead a : {Aead::kAes128Gcm, Aead::kAes256Gcm, Aead::kChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(a));
    const Bytes key(aead_key_size(a), 0x42);
    auto k = KeyedAead::make(a, key);
    ASSERT_TRUE(k.ok());
    for (uint8_t i = 0; i < 6; ++i) {
      const Bytes nonce(kAeadNonceSize, i);
      const Bytes payload(size_t{i} * 37, static_cast<uint8_t>(0xA0 + i));
      const Bytes meta = {i, 1, 2};
      // The metadata is split into two parts, yet the result must equal sealing the whole meta at
      // once. This means the parts are authenticated as one joined associated data.
      const ByteView parts[] = {ByteView(meta).first(1), ByteView(meta).subspan(1)};
      Bytes sealed(payload.size() + kAeadTagSize);
      ASSERT_TRUE(k->seal(nonce, parts, payload, sealed));
      EXPECT_EQ(sealed, *aead_seal(a, key, nonce, meta, payload));

      Bytes forged = sealed;
      forged[0] ^= 1;
      // The output is prefilled with 0x77, so the later zero check proves that the failed open
      // wiped it rather than leaving stale bytes.
      Bytes out(payload.size(), 0x77);
      EXPECT_FALSE(k->open(nonce, parts, forged, out));
      EXPECT_EQ(out, Bytes(payload.size(), 0));
      ASSERT_TRUE(k->open(nonce, parts, sealed, out));
      EXPECT_EQ(out, payload);
    }
  }
  // A 32-byte key is the wrong size for AES-128-GCM, so make refuses it.
  EXPECT_FALSE(KeyedAead::make(Aead::kAes128Gcm, Bytes(32, 1)).ok());
}

}  // namespace
}  // namespace quendrel::crypto
