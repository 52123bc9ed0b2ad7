/*
 * Checks how derive_psk_secret folds a list of pre-shared keys into one secret: against the
 * vectors in psk_secret.json, for sensitivity to the order and kind of each PSK, and for its limit
 * on how many keys one list may hold.
 */
#include "mls/schedule/psk_secret.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

TEST(PskSecret, OfficialVectors) {
  auto cases = nlohmann::json::parse(quendrel::testing::read_testdata("mls/psk_secret.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::vector<PskInput> psks;
    for (const auto& p : c["psks"]) {
      PskInput in;
      // Every PSK in the vector file is taken as external, so only its id, nonce and secret come
      // from the JSON.
      in.id.type = PskType::kExternal;
      in.id.psk_id = hex(p["psk_id"]);
      in.id.psk_nonce = hex(p["psk_nonce"]);
      in.psk = SecretBytes(hex(p["psk"]));
      psks.push_back(std::move(in));
    }
    SCOPED_TRACE(psks.size());
    auto secret = derive_psk_secret(psks);
    ASSERT_TRUE(secret.ok());
    EXPECT_EQ(to_hex(secret->view()), c["psk_secret"]);
  }
}

// Order, position and the kind of PSK all enter the secret: the same keys
// in another order, or the same key named as a resumption PSK, differ.
TEST(PskSecret, BindsOrderAndIdentity) {
  // Two external PSKs that differ in id, nonce and secret; resumed copies a and changes only its
  // type and resumption fields, so any difference in output comes from the kind of PSK.
  PskInput a{PreSharedKeyID{}, SecretBytes(Bytes(32, 1))};
  a.id.psk_id = {1};
  a.id.psk_nonce = Bytes(32, 0xA);
  PskInput b{PreSharedKeyID{}, SecretBytes(Bytes(32, 2))};
  b.id.psk_id = {2};
  b.id.psk_nonce = Bytes(32, 0xB);
  PskInput resumed = a;
  resumed.id.type = PskType::kResumption;
  resumed.id.psk_group_id = {1};
  resumed.id.psk_epoch = 7;

  auto hex_of = [](std::vector<PskInput> v) { return to_hex(derive_psk_secret(v)->view()); };
  std::string ab = hex_of({a, b});
  EXPECT_NE(ab, hex_of({b, a}));
  EXPECT_NE(hex_of({a}), hex_of({resumed}));
  EXPECT_EQ(hex_of({}), std::string(64, '0'));
}

TEST(PskSecret, RefusesMoreThanAPskLabelCanCount) {
  // 65536 inputs is one more than a 16-bit count can hold.
  std::vector<PskInput> many(65536);
  auto r = derive_psk_secret(many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "too many pre-shared keys");
}

}  // namespace
}  // namespace quendrel::mls
