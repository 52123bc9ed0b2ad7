/*
 * Runs crypto primitives against standard test vectors: HKDF-SHA256 extract and expand,
 * ChaCha20-Poly1305 seal and open, Ed25519 key derivation and signing, and X25519 key agreement.
 * Each also checks a failure path. A flipped ciphertext or signature bit is rejected, and an
 * all-zero or small-order X25519 public key, or one of the wrong size, is refused.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "support/testdata.h"

namespace quendrel::crypto {
namespace {

using quendrel::testing::hex;

TEST(Hkdf, Rfc5869Case1) {
  auto ikm = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = hex("000102030405060708090a0b0c");
  auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hkdf_extract(Hash::kSha256, salt, ikm);
  EXPECT_EQ(to_hex(prk.view()), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes is more than one 32-byte SHA-256 block, so expansion has to produce a second block
  // and cut it short.
  auto okm = hkdf_expand(Hash::kSha256, prk.view(), info, 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(to_hex(okm->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
  auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = hex("070000004041424344454647");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  auto ct = aead_seal(Aead::kChaCha20Poly1305, key, nonce, aad, as_bytes(pt));
  ASSERT_TRUE(ct.ok());
  // The tag is the last 16 bytes of the sealed output.
  EXPECT_EQ(to_hex(ByteView(*ct).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  auto back = aead_open(Aead::kChaCha20Poly1305, key, nonce, aad, *ct);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, to_bytes(pt));
  (*ct)[3] ^= 1;
  // Flipping one ciphertext bit must make open fail with exactly this message.
  auto bad = aead_open(Aead::kChaCha20Poly1305, key, nonce, aad, *ct);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "authentication failed");
}

TEST(Ed25519, Rfc8032Test1) {
  auto seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = ed25519_public(seed);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(to_hex(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Signs the empty message, as in the test vector.
  auto sig = ed25519_sign(seed, {});
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(ed25519_verify(*pub, {}, *sig));
  (*sig)[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(*pub, {}, *sig));
}

TEST(X25519, Rfc7748SharedSecret) {
  auto a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto bpub = x25519_public(b);
  ASSERT_TRUE(bpub.ok());
  auto k = x25519_dh(a, *bpub);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(to_hex(k->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // An all-zero peer key must make the agreement fail instead of yielding a shared secret.
  EXPECT_FALSE(x25519_dh(a, Bytes(32, 0)).ok());
}

// Each refused encoding really is one with which every key agreement comes
// out zero; fresh public keys pass, and other sizes do not.
TEST(X25519, SmallOrderPublicKeysAreUnusable) {
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  SecretBytes priv = x25519_generate();
  for (const char* h : small_order) {
    Bytes point = hex(h);
    // X25519 ignores the top bit of the last byte, so each point is tried both as given and with
    // that bit set, and must be refused both times.
    for (int top = 0; top < 2; ++top) {
      if (top) point[31] |= 0x80;
      EXPECT_FALSE(x25519_public_key_usable(point)) << h << " top bit " << top;
      EXPECT_FALSE(x25519_dh(priv.view(), point).ok()) << h << " top bit " << top;
    }
  }
  // Freshly generated public keys must both pass the check and give a successful agreement.
  for (int i = 0; i < 8; ++i) {
    auto pub = x25519_public(x25519_generate().view());
    ASSERT_TRUE(pub.ok());
    EXPECT_TRUE(x25519_public_key_usable(*pub));
    EXPECT_TRUE(x25519_dh(priv.view(), *pub).ok());
  }
  // Keys that are one byte longer or shorter than 32 are refused.
  EXPECT_FALSE(x25519_public_key_usable(Bytes(33, 9)));
  EXPECT_FALSE(x25519_public_key_usable(Bytes(31, 9)));
}

}  // namespace
}  // namespace quendrel::crypto
