/*
 * Checks the key schedule against the vectors in testdata, then the welcome key sizes, the
 * exporter's length limit and the stored form of epoch secrets. The vector test chains epochs:
 * each epoch's init secret seeds the next run_key_schedule, so a case's epochs must be run in file
 * order. The storage tests encode EpochSecrets, decode them back, and feed damaged or older
 * records to decode_epoch_secrets.
 */
#include "mls/schedule/key_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

// Secrets become hex text so they compare directly with the JSON strings.
std::string h(const SecretBytes& s) { return to_hex(s.view()); }

TEST(KeySchedule, OfficialVectors) {
  auto cases = nlohmann::json::parse(quendrel::testing::read_testdata("mls/key-schedule.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SecretBytes init(hex(c["initial_init_secret"]));
    int n = 0;
    for (const auto& e : c["epochs"]) {
      SCOPED_TRACE(n++);
      Bytes ctx = hex(e["group_context"]);
      Bytes psk = hex(e["psk_secret"]);
      // Only the first epoch starts from initial_init_secret; later ones start from the previous
      // epoch's init secret, set at the end of this loop.
      EpochKeys k = run_key_schedule(init.view(), hex(e["commit_secret"]), psk, ctx);
      EXPECT_EQ(h(k.joiner_secret), e["joiner_secret"]);
      EXPECT_EQ(h(k.welcome_secret), e["welcome_secret"]);
      const EpochSecrets& s = k.epoch;
      EXPECT_EQ(h(s.init_secret), e["init_secret"]);
      EXPECT_EQ(h(s.sender_data_secret), e["sender_data_secret"]);
      EXPECT_EQ(h(s.encryption_secret), e["encryption_secret"]);
      EXPECT_EQ(h(s.exporter_secret), e["exporter_secret"]);
      EXPECT_EQ(h(s.epoch_authenticator), e["epoch_authenticator"]);
      EXPECT_EQ(h(s.external_secret), e["external_secret"]);
      EXPECT_EQ(h(s.confirmation_key), e["confirmation_key"]);
      EXPECT_EQ(h(s.membership_key), e["membership_key"]);
      EXPECT_EQ(h(s.resumption_psk), e["resumption_psk"]);
      // The external public key is derived from the external secret rather than read back, so
      // derive_external_key_pair is checked too.
      EXPECT_EQ(to_hex(derive_external_key_pair(s.external_secret.view()).public_key),
                e["external_pub"]);

      // The vectors give the exporter label as text (which happens to look
      // like hex) and the context as hex.
      const auto& x = e["exporter"];
      std::string label = x["label"];
      auto exported = export_secret(s, as_bytes(label), hex(x["context"]), x["length"]);
      ASSERT_TRUE(exported.ok());
      EXPECT_EQ(h(*exported), x["secret"]);

      // A joiner reaches the same epoch from the joiner secret alone.
      EXPECT_EQ(h(derive_welcome_secret(k.joiner_secret.view(), psk)), e["welcome_secret"]);
      EpochSecrets joined = derive_epoch_secrets(k.joiner_secret.view(), psk, ctx);
      // Compared through the stored form, which holds eight secrets and leaves the encryption
      // secret out, as the last test shows.
      EXPECT_EQ(encode_epoch_secrets(joined), encode_epoch_secrets(s));

      init = s.init_secret;
    }
  }
}

TEST(KeySchedule, WelcomeKeyAndNonceHaveTheAeadSizes) {
  WelcomeKey w = derive_welcome_key(zero_secret().view());
  // 16 and 12 bytes are the AES-128-GCM key and nonce sizes.
  EXPECT_EQ(w.key.size(), 16u);
  EXPECT_EQ(w.nonce.size(), 12u);
  EXPECT_NE(to_hex(w.key.view()), to_hex(w.nonce.view()).substr(0, 32));
}

TEST(KeySchedule, ExporterRefusesOverlongOutput) {
  EpochKeys k =
      run_key_schedule(zero_secret().view(), zero_secret().view(), zero_secret().view(), {});
  // 65536 is one past the largest length allowed, 65535, and must come back as an error.
  auto r = export_secret(k.epoch, as_bytes("qel/audio"), {}, 65536);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "exporter length above 65535");
}

TEST(KeySchedule, StoredSecretsRoundTripAndRefuseDamage) {
  EpochKeys k = run_key_schedule(zero_secret().view(), SecretBytes(Bytes(32, 7)).view(),
                                 zero_secret().view(), as_bytes("ctx"));
  // Each of the eight fields is a length byte of 32 followed by the secret, 8 × 33 = 264 bytes, as
  // the next test checks.
  Bytes stored = encode_epoch_secrets(k.epoch);
  auto back = decode_epoch_secrets(stored);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(encode_epoch_secrets(*back), stored);

  struct Case {
    Bytes input;
    std::string error;
  };
  Bytes longer = stored;
  longer.push_back(0);
  Bytes short_field = stored;
  // Changing the first length byte from 32 to 31 keeps the record 264 bytes long but gives the
  // first field the wrong length.
  short_field[0] = 31;  // the first field now claims 31 bytes
  const Case cases[] = {
      {Bytes(stored.begin(), stored.end() - 1), "input ended early"},
      {longer, "bytes left over"},
      {short_field, "bad vector length"},
  };
  for (const auto& c : cases) {
    auto r = decode_epoch_secrets(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// The stored form leaves the encryption secret out; a record written while
// it was still kept (as the second of nine fields) reads back the same
// secrets, without it.
TEST(KeySchedule, StoredSecretsLeaveTheEncryptionSecretOut) {
  EpochKeys k = run_key_schedule(zero_secret().view(), SecretBytes(Bytes(32, 7)).view(),
                                 zero_secret().view(), as_bytes("ctx"));
  Bytes stored = encode_epoch_secrets(k.epoch);
  EXPECT_EQ(stored.size(), 8u * 33);
  // The encryption secret's bytes appear nowhere in the stored record.
  EXPECT_TRUE(std::search(stored.begin(), stored.end(), k.epoch.encryption_secret.view().begin(),
                          k.epoch.encryption_secret.view().end()) == stored.end());
  // Builds a nine-field record of 297 bytes: the first stored field, a length byte of 32 with the
  // encryption secret, then the other seven fields.
  Bytes old(stored.begin(), stored.begin() + 33);
  old.push_back(32);
  append(old, k.epoch.encryption_secret.view());
  old.insert(old.end(), stored.begin() + 33, stored.end());
  auto back = decode_epoch_secrets(old);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // The old record's second field is read and dropped, so the result re-encodes to the eight-field
  // form.
  EXPECT_TRUE(back->encryption_secret.empty());
  EXPECT_EQ(encode_epoch_secrets(*back), stored);
  EXPECT_EQ(back->init_secret.expose(), k.epoch.init_secret.expose());
}

}  // namespace
}  // namespace quendrel::mls
