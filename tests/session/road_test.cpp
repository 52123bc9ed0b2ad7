// Three members taken through joins, a removal and an abandoned change by the
// C functions alone; at every epoch all members hold the same keys.
#include <gtest/gtest.h>

#include <vector>

#include "session/session_fixture.h"

namespace quendrel::testing {
namespace {

// Every member derives the same frame key for every kind, and a payload
// sealed by any member opens at every other.
void expect_in_step(const std::vector<uint32_t>& members, uint64_t epoch) {
  for (uint32_t m : members) ASSERT_EQ(qel_mls_epoch(m), epoch);
  for (uint8_t kind = 0; kind < 4; ++kind) {
    Bytes key = export_key(members[0], kind);
    ASSERT_EQ(key.size(), 32u);
    for (uint32_t m : members) EXPECT_EQ(export_key(m, kind), key) << "kind " << int(kind);
  }
  const Bytes pt = {'h', 'e', 'l', 'l', 'o'};
  for (uint32_t from : members) {
    auto sealed = seal(from, 1, 7, pt);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message;
    for (uint32_t to : members) {
      auto opened = open(to, 1, 7, *sealed);
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      EXPECT_EQ(*opened, pt);
    }
  }
}

void process_and_finalize(uint32_t member, const Bytes& commit) {
  EXPECT_EQ(qel_mls_process_message(member, commit.data(), commit.size()), 1) << last_error();
  EXPECT_TRUE(qel_mls_finalize_commit(member)) << last_error();
  EXPECT_EQ(last_error(), "");
}

TEST(SessionRoad, ThreeMembersThroughJoinsRemovalAndClear) {
  uint32_t a = create_session("alice");
  uint32_t b = create_session("bob");
  uint32_t c = create_session("carol");
  ASSERT_TRUE(a && b && c);
  expect_in_step({a}, 0);

  // Alice alone: qel_mls_invite merges at once, the Welcome brings Bob in.
  Bytes kp_b = key_package_of(b);
  auto welcome_b = take(qel_mls_invite(a, kp_b.data(), kp_b.size()));
  ASSERT_TRUE(welcome_b) << last_error();
  EXPECT_EQ(qel_mls_epoch(a), 1u);
  ASSERT_TRUE(qel_mls_accept_welcome(b, welcome_b->data(), welcome_b->size())) << last_error();
  expect_in_step({a, b}, 1);

  // Carol by invite_full: Bob processes and finalizes the commit, Alice
  // merges her own, Carol joins at the new epoch.
  Bytes kp_c = key_package_of(c);
  Invite inv = invite_full(a, kp_c);
  EXPECT_EQ(qel_mls_epoch(a), 1u);
  EXPECT_EQ(status_of(a), mls::GroupStatus::kPendingCommit);
  expect_in_step({a, b}, 1);  // nothing moves before the merge
  process_and_finalize(b, inv.commit);
  ASSERT_TRUE(qel_mls_accept_welcome(c, inv.welcome.data(), inv.welcome.size())) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(a)) << last_error();
  EXPECT_EQ(status_of(a), mls::GroupStatus::kOperational);
  expect_in_step({a, b, c}, 2);
  uint8_t gid_a[16], gid_c[16];
  ASSERT_TRUE(qel_mls_group_id(a, gid_a));
  ASSERT_TRUE(qel_mls_group_id(c, gid_c));
  EXPECT_EQ(0, std::memcmp(gid_a, gid_c, 16));

  // Bob (leaf 1) is removed; he too merges the commit and ends Inactive.
  auto removal = take(qel_mls_remove(a, 1));
  ASSERT_TRUE(removal) << last_error();
  EXPECT_EQ(qel_mls_epoch(a), 2u);
  process_and_finalize(c, *removal);
  process_and_finalize(b, *removal);
  ASSERT_TRUE(qel_mls_finalize_commit(a)) << last_error();
  EXPECT_EQ(status_of(b), mls::GroupStatus::kInactive);
  auto bob_seal = seal(b, 1, 1, Bytes{1});
  ASSERT_FALSE(bob_seal.ok());
  EXPECT_TRUE(starts_with(bob_seal.error().message, "mls: export: ")) << bob_seal.error().message;
  expect_in_step({a, c}, 3);

  // A change abandoned: Dave's add is cleared on both sides instead; his
  // Welcome then leads nowhere.
  uint32_t d = create_session("dave");
  Invite abandoned = invite_full(a, key_package_of(d));
  EXPECT_EQ(qel_mls_process_message(c, abandoned.commit.data(), abandoned.commit.size()), 1) << last_error();
  EXPECT_TRUE(qel_mls_clear_pending_commit(c));
  EXPECT_TRUE(qel_mls_clear_pending_commit(a));
  EXPECT_TRUE(qel_mls_finalize_commit(a));  // nothing left to merge
  EXPECT_TRUE(qel_mls_finalize_commit(c));
  expect_in_step({a, c}, 3);
  EXPECT_EQ(status_of(a), mls::GroupStatus::kOperational);

  for (uint32_t h : {a, b, c, d}) qel_mls_destroy(h);
}

// Leaf indices are tree positions, not ranks among members: a member above a
// blank leaf is removed by its own index, a blank leaf is refused, and an
// index past the tree is out of range.
TEST(SessionRoad, RemovalByLeafIndexAboveABlankLeaf) {
  uint32_t a = create_session("alice");
  std::vector<uint32_t> others;
  for (const char* name : {"bob", "carol", "dave"}) {
    uint32_t m = create_session(name);
    Invite inv = invite_full(a, key_package_of(m));
    for (uint32_t o : others) process_and_finalize(o, inv.commit);
    ASSERT_TRUE(qel_mls_finalize_commit(a)) << last_error();
    ASSERT_TRUE(qel_mls_accept_welcome(m, inv.welcome.data(), inv.welcome.size())) << last_error();
    others.push_back(m);
  }
  const uint32_t b = others[0], c = others[1], d = others[2];  // leaves 1, 2, 3
  auto remove_and_merge = [&](uint32_t leaf, std::vector<uint32_t> stay, uint32_t gone) {
    auto commit = take(qel_mls_remove(a, leaf));
    ASSERT_TRUE(commit) << last_error();
    for (uint32_t m : stay) process_and_finalize(m, *commit);
    process_and_finalize(gone, *commit);
    ASSERT_TRUE(qel_mls_finalize_commit(a)) << last_error();
    EXPECT_EQ(status_of(gone), mls::GroupStatus::kInactive);
  };
  remove_and_merge(1, {c, d}, b);  // members at 0, 2, 3: three of them
  expect_in_step({a, c, d}, 4);
  EXPECT_FALSE(take(qel_mls_remove(a, 1)));
  EXPECT_TRUE(starts_with(last_error(), "mls: remove_members: ")) << last_error();
  EXPECT_EQ(status_of(a), mls::GroupStatus::kOperational);
  EXPECT_FALSE(take(qel_mls_remove(a, 4)));
  EXPECT_EQ(last_error(), "mls: leaf_index 4 out of range (group size 4)");
  remove_and_merge(3, {c}, d);
  expect_in_step({a, c}, 5);
  for (uint32_t h : {a, b, c, d}) qel_mls_destroy(h);
}

}  // namespace
}  // namespace quendrel::testing
