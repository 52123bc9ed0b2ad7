// A new session: its group, its key package as the host receives it, and the
// reads that need no change.
#include <gtest/gtest.h>

#include "common/byte_reader.h"
#include "mls/group/key_package_bundle.h"
#include "session/session_fixture.h"

namespace quendrel::testing {
namespace {

TEST(SessionCreate, NewGroupAndItsKeyPackage) {
  uint64_t before = mls::wall_clock_now();
  uint32_t h = create_session("alice@example");
  uint64_t after = mls::wall_clock_now();
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(qel_mls_epoch(h), 0u);
  EXPECT_EQ(status_of(h), mls::GroupStatus::kOperational);

  Bytes kp = key_package_of(h);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(key_package_of(h), kp);  // made once, exported alike every time
  ASSERT_GT(kp.size(), 5u + 66);
  EXPECT_EQ(Bytes(kp.begin(), kp.begin() + 5), (Bytes{0x00, 0x01, 0x00, 0x01, 0x20}));
  EXPECT_EQ(kp[kp.size() - 66], 0x40);
  EXPECT_EQ(kp[kp.size() - 65], 0x40);

  auto decoded = session::decode_key_package(kp);
  ASSERT_TRUE(decoded.ok());
  const mls::LeafNode& leaf = decoded->leaf_node;
  EXPECT_EQ(leaf.credential, mls::Credential::basic(Bytes{'a', 'l', 'i', 'c', 'e', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}));
  EXPECT_EQ(leaf.capabilities, mls::default_capabilities());
  EXPECT_GE(leaf.lifetime.not_before, before - 3600);
  EXPECT_LE(leaf.lifetime.not_before, after - 3600);
  EXPECT_EQ(leaf.lifetime.not_after - leaf.lifetime.not_before, 3600u + 7257600u);
  EXPECT_TRUE(decoded->extensions.empty());
  EXPECT_TRUE(session::validate_key_package(*decoded).ok());
  // The signer in the key package is the session's own.
  with_session(h, [&](session::MlsSession& s) { EXPECT_EQ(leaf.signature_key, s.signer().public_key); });
  qel_mls_destroy(h);
}

TEST(SessionCreate, EmptyIdentityAndDistinctGroups) {
  uint32_t a = qel_mls_create(nullptr, 0);
  ASSERT_NE(a, 0u) << last_error();
  uint32_t b = create_session("b");
  EXPECT_GT(b, a);
  auto kp = session::decode_key_package(key_package_of(a));
  ASSERT_TRUE(kp.ok());
  EXPECT_TRUE(kp->leaf_node.credential.identity.empty());
  uint8_t ga[16], gb[16];
  ASSERT_TRUE(qel_mls_group_id(a, ga));
  ASSERT_TRUE(qel_mls_group_id(b, gb));
  EXPECT_NE(0, std::memcmp(ga, gb, 16));
  EXPECT_EQ(last_error(), "");

  // A NULL identity with bytes promised is refused without reading.
  EXPECT_EQ(qel_mls_create(nullptr, 4), 0u);
  EXPECT_EQ(last_error(), "mls: identity: null pointer with non-zero length");

  qel_mls_destroy(a);
  EXPECT_EQ(qel_mls_epoch(a), 0u);
  EXPECT_FALSE(take(qel_mls_export_key_package(a)));
  EXPECT_EQ(last_error(), "invalid MLS handle");
  qel_mls_destroy(b);
}

}  // namespace
}  // namespace quendrel::testing
