// The official crypto-basics vectors for cipher suite 1.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <nlohmann/json.hpp>

#include "mls/crypto/encrypt_with_label.h"
#include "mls/crypto/labeled.h"
#include "mls/tls/codec.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using testing::hex;

// Parses the vector file once per test and keeps the suite-1 case; a later suite-1 entry would
// overwrite an earlier one.
class MlsCryptoBasics : public ::testing::Test {
 protected:
  void SetUp() override {
    auto all = nlohmann::json::parse(testing::read_testdata("mls/crypto-basics.json"));
    for (const auto& c : all)
      if (c["cipher_suite"] == 1) v_ = c;
    // A fatal failure in SetUp stops gtest from running the test body, so no test reads a null v_.
    ASSERT_FALSE(v_.is_null()) << "no suite-1 case";
  }
  nlohmann::json v_;
};

TEST_F(MlsCryptoBasics, ExpandWithLabel) {
  const auto& c = v_["expand_with_label"];
  // The secret, context and expected output are hex strings in the vector; the label and length
  // are used as given.
  SecretBytes out = expand_with_label(hex(c["secret"]), c["label"].get<std::string>(),
                                      hex(c["context"]), c["length"].get<size_t>());
  EXPECT_EQ(out.expose(), hex(c["out"]));
}

TEST_F(MlsCryptoBasics, DeriveSecret) {
  const auto& c = v_["derive_secret"];
  EXPECT_EQ(derive_secret(hex(c["secret"]), c["label"].get<std::string>()).expose(), hex(c["out"]));
}

TEST_F(MlsCryptoBasics, DeriveTreeSecret) {
  const auto& c = v_["derive_tree_secret"];
  // The generation is read as a 32-bit value, matching the parameter of derive_tree_secret.
  SecretBytes out = derive_tree_secret(hex(c["secret"]), c["label"].get<std::string>(),
                                       c["generation"].get<uint32_t>(), c["length"].get<size_t>());
  EXPECT_EQ(out.expose(), hex(c["out"]));
}

TEST_F(MlsCryptoBasics, RefHash) {
  const auto& c = v_["ref_hash"];
  // ref_hash returns a Result; value() unwraps it for comparison with the expected digest.
  EXPECT_EQ(ref_hash(c["label"].get<std::string>(), hex(c["value"])).value(), hex(c["out"]));
}

TEST_F(MlsCryptoBasics, SignWithLabel) {
  const auto& c = v_["sign_with_label"];
  std::string label = c["label"];
  Bytes priv = hex(c["priv"]), pub = hex(c["pub"]), content = hex(c["content"]);
  Bytes sig = hex(c["signature"]);
  // The vector's own signature must verify before the test checks that signing again reproduces
  // it.
  EXPECT_TRUE(verify_with_label(pub, label, content, sig));
  auto mine = sign_with_label(priv, label, content);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(*mine, sig);  // Ed25519 is deterministic
  // The label is bound into what is signed.
  EXPECT_FALSE(verify_with_label(pub, label + "x", content, sig));
  Bytes flipped = sig;
  // Flipping one bit of the signature must be enough to make verification fail.
  flipped[10] ^= 1;
  EXPECT_FALSE(verify_with_label(pub, label, content, flipped));
}

// Content one byte past the largest vector length must be refused by both signing and verifying.
TEST_F(MlsCryptoBasics, ContentBeyondAVectorHasNoSignature) {
  const auto& c = v_["sign_with_label"];
  // Zero pages, refused by their size alone without being read.
  const size_t size = tls::kMaxVarint + 1;
  // Anonymous read-only pages are zero-filled and mapped lazily, so a buffer over a gigabyte costs
  // nothing unless it is read.
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ByteView content(static_cast<const uint8_t*>(pages), size);
  auto signed_ = sign_with_label(hex(c["priv"]), "label", content);
  ASSERT_FALSE(signed_.ok());
  // The limit named in the message is 2^30 - 1 bytes.
  EXPECT_EQ(signed_.error().message, "signed content longer than 2^30 - 1 bytes");
  EXPECT_FALSE(verify_with_label(hex(c["pub"]), "label", content, hex(c["signature"])));
  munmap(pages, size);
}

TEST_F(MlsCryptoBasics, EncryptWithLabel) {
  const auto& c = v_["encrypt_with_label"];
  std::string label = c["label"];
  Bytes priv = hex(c["priv"]), pub = hex(c["pub"]), context = hex(c["context"]);
  Bytes plaintext = hex(c["plaintext"]);
  // Opens the vector's ciphertext first, then checks a round trip through the library's own
  // sealing.
  auto opened = decrypt_with_label(priv, label, context, hex(c["kem_output"]), hex(c["ciphertext"]));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->expose(), plaintext);

  auto sealed = encrypt_with_label(pub, label, context, plaintext);
  ASSERT_TRUE(sealed.ok());
  auto again = decrypt_with_label(priv, label, context, sealed->enc, sealed->ciphertext);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->expose(), plaintext);
  // Label and context are bound into the encryption.
  EXPECT_FALSE(decrypt_with_label(priv, label + "x", context, sealed->enc, sealed->ciphertext).ok());
  // Opening fails with an empty context, which confirms that the vector's context is non-empty and
  // bound in.
  EXPECT_FALSE(decrypt_with_label(priv, label, {}, sealed->enc, sealed->ciphertext).ok());
}

// The accepted maximum of 8160 is 255 × 32, the most HKDF-Expand can produce with a 32-byte hash.
TEST(MlsExporter, RefusesLengthsBeyondLimits) {
  Bytes secret(32, 7);
  auto ok = mls_export(secret, as_bytes("qel/audio"), {}, 32);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 32u);
  auto max_ok = mls_export(secret, as_bytes("x"), {}, 8160);
  ASSERT_TRUE(max_ok.ok());
  EXPECT_EQ(max_ok->size(), 8160u);
  // The length is bound into the derivation: a longer output is not an
  // extension of a shorter one.
  EXPECT_NE(Bytes(max_ok->view().begin(), max_ok->view().begin() + 32),
            mls_export(secret, as_bytes("x"), {}, 32)->expose());
  // 8161 and 65535 get the 8160 message; 65536 and 2^32 exceed the largest 16-bit value and get
  // the 65535 message.
  for (size_t len : {size_t{8161}, size_t{65535}, size_t{65536}, size_t{1} << 32}) {
    auto r = mls_export(secret, as_bytes("x"), {}, len);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().message,
              len > 65535 ? "exporter length above 65535" : "exporter length above 8160");
  }
}

}  // namespace
}  // namespace quendrel::mls
