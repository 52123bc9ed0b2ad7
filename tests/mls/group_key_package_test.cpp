/*
 * Tests building, validating and storing key packages, and the encoding of a signer record. fresh
 * builds a bundle at the fixed time kNow, so lifetime bounds can be checked with exact numbers.
 * ValidationRefusals tampers with one field of a fresh package per row and expects
 * validate_key_package's exact message. A separate test re-signs after tampering, to reach a check
 * that the signature check would otherwise come first and hide.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/crypto/hpke.h"
#include "mls/group/key_package_bundle.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {
namespace {

// A fixed time in seconds, used both as the build time and as the validation time.
constexpr uint64_t kNow = 1'800'000'000;

KeyPackageBundle fresh(const SignatureKeyPair& signer) {
  auto kp = build_key_package(signer, Credential::basic(to_bytes("id")), kNow);
  EXPECT_TRUE(kp.ok());
  return std::move(kp).value();
}

TEST(GroupKeyPackage, BuiltWithTheFixedValues) {
  SignatureKeyPair signer = SignatureKeyPair::generate();
  KeyPackageBundle b = fresh(signer);
  const KeyPackage& kp = b.key_package;
  EXPECT_EQ(kp.version, 1);
  EXPECT_EQ(kp.cipher_suite, 1);
  EXPECT_TRUE(kp.extensions.empty());
  EXPECT_EQ(kp.leaf_node.capabilities.cipher_suites, (std::vector<uint16_t>{1, 2, 3, 0x4D}));
  EXPECT_EQ(kp.leaf_node.capabilities.credentials, (std::vector<uint16_t>{1}));
  EXPECT_TRUE(kp.leaf_node.capabilities.extensions.empty());
  EXPECT_TRUE(kp.leaf_node.capabilities.proposals.empty());
  // The lifetime runs from one hour before the build time to 7257600 s (84 days) after it.
  EXPECT_EQ(kp.leaf_node.lifetime.not_before, kNow - 3600);
  EXPECT_EQ(kp.leaf_node.lifetime.not_after, kNow + 7257600);
  EXPECT_EQ(kp.leaf_node.signature_key, signer.public_key);
  EXPECT_EQ(*hpke::public_key_of(b.init_private.view()), kp.init_key);
  EXPECT_EQ(*hpke::public_key_of(b.encryption_private.view()), kp.leaf_node.encryption_key);
  EXPECT_TRUE(validate_key_package(kp, kNow).ok());

  Bytes wire = tls::serialize(kp).value();
  // The wire starts with version 1 and suite 1 as two-byte values, then 0x20, the one-byte length
  // prefix of the 32-byte init key.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0x00, 0x01, 0x00, 0x01, 0x20}));
  // 0x40 0x40 is the two-byte variable-length encoding of 64: the prefix of the 64-byte signature
  // that ends the wire.
  EXPECT_EQ(Bytes(wire.end() - 66, wire.end() - 64), (Bytes{0x40, 0x40}));
}

TEST(GroupKeyPackage, ValidationRefusals) {
  SignatureKeyPair signer = SignatureKeyPair::generate();
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> tamper;
    uint64_t now;
    const char* error;
  };
  // "expired" is one second past not_after, and "not yet valid" one second before not_before.
  // "init equals encryption" is not re-signed, so the signature check fails first.
  const Case cases[] = {
      {"signature byte", [](KeyPackage& k) { k.signature[3] ^= 1; }, kNow, "key package signature is invalid"},
      {"leaf signature", [](KeyPackage& k) { k.leaf_node.signature[0] ^= 1; }, kNow, "leaf node signature is invalid"},
      {"expired", [](KeyPackage&) {}, kNow + 7257601, "lifetime does not cover the current time"},
      {"not yet valid", [](KeyPackage&) {}, kNow - 3601, "lifetime does not cover the current time"},
      {"cipher suite", [](KeyPackage& k) { k.cipher_suite = 2; }, kNow, "unsupported cipher suite"},
      {"version", [](KeyPackage& k) { k.version = 2; }, kNow, "unsupported protocol version"},
      {"suite not advertised", [](KeyPackage& k) { k.leaf_node.capabilities.cipher_suites = {2}; }, kNow,
       "leaf does not support the cipher suite"},
      {"init equals encryption", [](KeyPackage& k) { k.init_key = k.leaf_node.encryption_key; }, kNow,
       "key package signature is invalid"},
  };
  for (const auto& c : cases) {
    KeyPackage kp = fresh(signer).key_package;
    c.tamper(kp);
    Status s = validate_key_package(kp, c.now);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message, c.error) << c.name;
  }
}

// Re-signing after the change makes the signature valid, so the key-equality check is the one that
// fails.
TEST(GroupKeyPackage, InitKeyMustDifferFromEncryptionKey) {
  SignatureKeyPair signer = SignatureKeyPair::generate();
  KeyPackage kp = fresh(signer).key_package;
  kp.init_key = kp.leaf_node.encryption_key;
  ASSERT_TRUE(sign_key_package(kp, signer.private_key.view()).ok());
  Status s = validate_key_package(kp, kNow);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "init key equals the encryption key");
}

// The store round-trips the package with both private keys under its ref. After erase, loading by
// the same ref returns nothing.
TEST(GroupKeyPackage, StoredWithItsPrivateKeysAndRemoved) {
  KeyValueStore store;
  KeyPackageBundle b = fresh(SignatureKeyPair::generate());
  store_key_package(store, b);
  auto back = load_key_package(store, b.ref);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->key_package, b.key_package);
  EXPECT_EQ(back->init_private.expose(), b.init_private.expose());
  EXPECT_EQ(back->encryption_private.expose(), b.encryption_private.expose());
  erase_key_package(store, b.ref);
  EXPECT_FALSE(load_key_package(store, b.ref).has_value());
}

TEST(GroupKeyPackage, SignerRecordRoundTrips) {
  SignatureKeyPair s = SignatureKeyPair::generate();
  Bytes wire = tls::serialize(s).value();
  auto back = tls::deserialize<SignatureKeyPair>(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->public_key, s.public_key);
  // The scheme sits in the last bytes of the record, so changing the final byte changes the
  // scheme.
  Bytes bad = wire;
  bad[bad.size() - 1] = 0x04;  // scheme 0x0804
  EXPECT_FALSE(tls::deserialize<SignatureKeyPair>(bad).ok());
  // A single trailing byte must also be refused: deserialization has to consume the whole input.
  wire.push_back(0);
  EXPECT_FALSE(tls::deserialize<SignatureKeyPair>(wire).ok());
}

}  // namespace
}  // namespace quendrel::mls
