/*
 * Checks the cipher-suite-1 Welcome vectors. Each Welcome is opened with its key package's
 * reference and init private key, and the GroupInfo signature is verified. The test then derives
 * the epoch secrets and checks the confirmation tag. A reference the Welcome does not carry, or an
 * altered init key, must fail to open.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mls/group/welcome_join.h"
#include "mls/messages/mls_message.h"
#include "mls/schedule/key_schedule.h"
#include "mls/schedule/transcript_hash.h"
#include "mls/tls/codec.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

TEST(WelcomeVectors, EveryCaseOpensAndVerifies) {
  auto all = nlohmann::json::parse(quendrel::testing::read_testdata("mls/welcome.json"));
  size_t ran = 0;
  for (const auto& c : all) {
    if (c["cipher_suite"].get<int>() != 1) continue;
    ++ran;
    auto kp_msg = tls::deserialize<MLSMessage>(hex(c["key_package"]));
    ASSERT_TRUE(kp_msg.ok()) << kp_msg.error().message;
    const KeyPackage& kp = std::get<KeyPackage>(kp_msg->message);
    auto w_msg = tls::deserialize<MLSMessage>(hex(c["welcome"]));
    ASSERT_TRUE(w_msg.ok()) << w_msg.error().message;
    const Welcome& welcome = std::get<Welcome>(w_msg->message);

    Bytes init_priv = hex(c["init_priv"]);
    // The PSK lookup finds nothing for any id, so a case that needs a PSK cannot open.
    auto opened = open_welcome(welcome, key_package_ref(kp).value(), init_priv,
                               [](const PreSharedKeyID&) { return std::optional<SecretBytes>(); });
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    const GroupInfo& gi = opened->group_info;
    EXPECT_TRUE(verify_group_info(gi, hex(c["signer_pub"])));

    // Epoch secrets come from the joiner secret, the PSK secret and the serialized group context.
    // Their confirmation key must verify the GroupInfo's tag over the confirmed transcript hash.
    EpochSecrets secrets = derive_epoch_secrets(opened->group_secrets.joiner_secret.view(),
                                                opened->psk_secret.view(), tls::serialize(gi.group_context).value());
    EXPECT_TRUE(verify_confirmation_tag(secrets.confirmation_key.view(),
                                        gi.group_context.confirmed_transcript_hash, gi.confirmation_tag));

    // A key package the Welcome is not addressed to finds nothing, and a
    // wrong init key opens nothing.
    Bytes other_ref(32, 0xAB);
    auto none = open_welcome(welcome, other_ref, init_priv,
                             [](const PreSharedKeyID&) { return std::optional<SecretBytes>(); });
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, "no group secrets for this key package");
    Bytes wrong_priv = init_priv;
    // Flipping one bit of the init private key must make opening fail.
    wrong_priv[1] ^= 1;
    EXPECT_FALSE(open_welcome(welcome, key_package_ref(kp).value(), wrong_priv,
                              [](const PreSharedKeyID&) { return std::optional<SecretBytes>(); })
                     .ok());
  }
  // Guards against the loop passing with no suite-1 case to run.
  EXPECT_GT(ran, 0u);
}

}  // namespace
}  // namespace quendrel::mls
