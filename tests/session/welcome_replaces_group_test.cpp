// Accepting a Welcome replaces the session's group as a whole: a commit held
// from the previous group must never be merged into the joined one.
#include <gtest/gtest.h>

#include "session/session_fixture.h"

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

}  // namespace
}  // namespace quendrel::testing
