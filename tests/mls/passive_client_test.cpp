// A passive member follows published group traffic: it joins by Welcome and
// processes every proposal and commit, agreeing on each epoch's
// authenticator. The traffic sends handshakes as PublicMessages, so the
// group accepts them here (the library's groups never do); its key packages
// run for a year or without end, so the lifetime bound is lifted too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

std::string to_hex_view(ByteView v) { return to_hex(v); }

void run_case(const nlohmann::json& c, size_t index) {
  SCOPED_TRACE("case " + std::to_string(index));
  auto store = std::make_shared<KeyValueStore>();
  auto signer = SignatureKeyPair::from_seed(hex(c["signature_priv"]));
  ASSERT_TRUE(signer.ok());
  store_signer(*store, *signer);

  auto kp_msg = tls::deserialize<MLSMessage>(hex(c["key_package"]));
  ASSERT_TRUE(kp_msg.ok()) << kp_msg.error().message;
  KeyPackageBundle bundle;
  bundle.key_package = std::get<KeyPackage>(kp_msg->message);
  bundle.ref = key_package_ref(bundle.key_package).value();
  bundle.init_private = SecretBytes(hex(c["init_priv"]));
  bundle.encryption_private = SecretBytes(hex(c["encryption_priv"]));
  store_key_package(*store, bundle);
  for (const auto& psk : c["external_psks"]) store_external_psk(*store, hex(psk["psk_id"]), hex(psk["psk"]));

  GroupConfig config;
  config.accept_public_handshake = true;
  config.resumption_psks_kept = 8;
  config.max_leaf_lifetime = 0;
  std::optional<RatchetTree> tree;
  if (!c["ratchet_tree"].is_null()) {
    auto t = tls::deserialize<RatchetTree>(hex(c["ratchet_tree"]));
    ASSERT_TRUE(t.ok()) << t.error().message;
    tree = std::move(t).value();
  }
  auto w_msg = tls::deserialize<MLSMessage>(hex(c["welcome"]));
  ASSERT_TRUE(w_msg.ok()) << w_msg.error().message;
  auto joined = Group::join(store, std::get<Welcome>(w_msg->message), config, tree ? &*tree : nullptr);
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  Group group = std::move(joined).value();
  EXPECT_EQ(to_hex_view(group.epoch_authenticator()), c["initial_epoch_authenticator"].get<std::string>());

  size_t e = 0;
  for (const auto& epoch : c["epochs"]) {
    SCOPED_TRACE("epoch step " + std::to_string(e++));
    for (const auto& p : epoch["proposals"]) {
      auto m = tls::deserialize<MLSMessage>(hex(p));
      ASSERT_TRUE(m.ok()) << m.error().message;
      auto r = group.process_message(*m);
      ASSERT_TRUE(r.ok()) << r.error().message;
      ASSERT_TRUE(r->proposal.has_value());
    }
    auto m = tls::deserialize<MLSMessage>(hex(epoch["commit"]));
    ASSERT_TRUE(m.ok()) << m.error().message;
    auto r = group.process_message(*m);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->staged_commit.has_value());
    ASSERT_TRUE(group.merge_staged_commit(std::move(*r->staged_commit)).ok());
    EXPECT_EQ(to_hex_view(group.epoch_authenticator()), epoch["epoch_authenticator"].get<std::string>());
  }
}

// Every passive-client file in the vector folder, whatever its name after
// the prefix: the welcome and handling-commit files ship with the project,
// and a folder named by QUENDREL_TESTDATA may hold more (the random ones).
std::vector<std::string> passive_client_files() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(quendrel::testing::testdata_dir() + "/mls", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("passive-client-", 0) == 0 && entry.path().extension() == ".json") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PassiveClientFiles, TheShippedOnesAreThere) {
  auto names = passive_client_files();
  for (const char* shipped : {"passive-client-welcome.json", "passive-client-handling-commit.json"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), shipped), names.end()) << shipped;
  }
}

class PassiveClient : public ::testing::TestWithParam<std::string> {};

TEST_P(PassiveClient, FollowsEveryEpoch) {
  auto all = nlohmann::json::parse(quendrel::testing::read_testdata("mls/" + GetParam()));
  size_t ran = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i]["cipher_suite"].get<int>() != 1) continue;
    ++ran;
    run_case(all[i], i);
  }
  EXPECT_GT(ran, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, PassiveClient, ::testing::ValuesIn(passive_client_files()),
                         [](const auto& info) {
                           std::string n = info.param.substr(0, info.param.find('.'));
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace quendrel::mls
