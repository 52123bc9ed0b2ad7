// Accepting a Welcome replaces the session's group as a whole: a commit held
// from the previous group must never be merged into the joined one, and the
// previous group's records go (tests/secret_wiping looks for its secrets).
#include <gtest/gtest.h>

#include <algorithm>

#include "mls/storage/key_value_store.h"
#include "session/session_fixture.h"
#include "support/state_blob_parts.h"

namespace quendrel::testing {
namespace {

TEST(SessionWelcome, JoinDropsCommitHeldFromPreviousGroup) {
  // b runs its own group with x, and holds a commit of x.
  uint32_t b = create_session("b");
  Bytes kp_b = key_package_of(b);
  uint32_t x = create_session("x");
  Bytes kp_x = key_package_of(x);
  auto welcome_x = take(qel_mls_invite(b, kp_x.data(), kp_x.size()));
  ASSERT_TRUE(qel_mls_accept_welcome(x, welcome_x->data(), welcome_x->size())) << last_error();
  uint32_t y = create_session("y");
  Invite from_x = invite_full(x, key_package_of(y));
  ASSERT_EQ(qel_mls_process_message(b, from_x.commit.data(), from_x.commit.size()), 1) << last_error();

  // d invites b by b's own, still unused, key package.
  uint32_t d = create_session("d");
  auto welcome_d = take(qel_mls_invite(d, kp_b.data(), kp_b.size()));
  ASSERT_TRUE(welcome_d) << last_error();
  ASSERT_TRUE(qel_mls_accept_welcome(b, welcome_d->data(), welcome_d->size())) << last_error();
  EXPECT_FALSE(with_session(b, [](session::MlsSession& s) { return s.holds_received_commit(); }));

  ASSERT_TRUE(qel_mls_finalize_commit(b)) << last_error();
  EXPECT_EQ(qel_mls_epoch(b), 1u);
  uint8_t gid_b[16], gid_d[16];
  ASSERT_TRUE(qel_mls_group_id(b, gid_b));
  ASSERT_TRUE(qel_mls_group_id(d, gid_d));
  EXPECT_EQ(0, std::memcmp(gid_b, gid_d, 16));
  EXPECT_EQ(export_key(b, 2), export_key(d, 2));
  for (uint32_t h : {b, x, y, d}) qel_mls_destroy(h);
}

// Removed from a group and added back, a member joins the group it had: the
// records the joined group keeps under the same keys stay, the rest of the
// old one's go.
TEST(SessionWelcome, RejoiningTheSameGroupKeepsTheJoinedGroupsRecords) {
  uint32_t a = create_session("a");
  Bytes kp_a = key_package_of(a);
  uint32_t b = create_session("b");
  Bytes kp_b = key_package_of(b);
  auto welcome_b = take(qel_mls_invite(a, kp_b.data(), kp_b.size()));
  ASSERT_TRUE(welcome_b) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(a)) << last_error();
  ASSERT_TRUE(qel_mls_accept_welcome(b, welcome_b->data(), welcome_b->size())) << last_error();
  ASSERT_TRUE(take(qel_mls_remove(b, 0))) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(b)) << last_error();
  auto welcome_a = take(qel_mls_invite(b, kp_a.data(), kp_a.size()));
  ASSERT_TRUE(welcome_a) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(b)) << last_error();
  uint8_t before[16], after[16];
  ASSERT_TRUE(qel_mls_group_id(a, before));
  ASSERT_TRUE(qel_mls_accept_welcome(a, welcome_a->data(), welcome_a->size())) << last_error();
  ASSERT_TRUE(qel_mls_group_id(a, after));
  ASSERT_EQ(0, std::memcmp(before, after, 16));
  ASSERT_EQ(qel_mls_epoch(a), 3u);

  auto blob = take(qel_mls_export_state(a));
  ASSERT_TRUE(blob) << last_error();
  // The key pairs of epoch 3 alone; those of epoch 1 went with the group left.
  auto parts = StateBlobParts::of(*blob);
  ASSERT_TRUE(parts);
  const std::string_view label = mls::record::kEpochKeyPairs;
  EXPECT_EQ(std::count_if(parts->store.begin(), parts->store.end(),
                          [&](const auto& r) { return r.first.size() > label.size() &&
                                                      std::equal(label.begin(), label.end(), r.first.begin()); }),
            1);
  uint32_t restored = qel_mls_restore_state(blob->data(), blob->size());
  ASSERT_NE(restored, 0u) << last_error();
  EXPECT_EQ(qel_mls_epoch(restored), 3u);
  EXPECT_EQ(export_key(restored, 2), export_key(b, 2));
  for (uint32_t h : {a, b, restored}) qel_mls_destroy(h);
}

}  // namespace
}  // namespace quendrel::testing
