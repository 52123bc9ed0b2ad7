// A group that our member creates and runs, with ts-mls members and more of
// ours joining and leaving: every ts-mls member processes every commit and
// agrees with us at every epoch.
#include <gtest/gtest.h>

#include <cstdint>

#include "interop_fixture.h"
#include "mls/group/key_package_bundle.h"

namespace quendrel::interop {
namespace {

using mls::GroupStatus;
using mls::KeyPackage;
using mls::MLSMessage;

class OurGroup : public InteropTest {};

// A ts-mls member's fresh key package, decoded and checked as our group
// checks what it adds: it carries GREASE values, which a member must accept,
// and the lifetime the driver gives it (ts-mls's own default, 0 to 2^63 - 1,
// is longer than a member takes).
KeyPackage ts_key_package(TsMlsMember& m) {
  auto bytes = m.key_package();
  EXPECT_TRUE(bytes.ok()) << bytes.error().message;
  if (!bytes.ok()) return {};
  auto msg = mls::tls::deserialize<MLSMessage>(*bytes);
  EXPECT_TRUE(msg.ok()) << msg.error().message;
  if (!msg.ok() || msg->wire_format() != mls::WireFormat::kKeyPackage) {
    ADD_FAILURE() << m.name() << ": not a key package";
    return {};
  }
  KeyPackage kp = std::get<KeyPackage>(std::move(msg->message));
  auto valid = mls::validate_key_package(kp, mls::wall_clock_now());
  EXPECT_TRUE(valid.ok()) << m.name() << ": " << valid.error().message;
  EXPECT_EQ(kp.leaf_node.lifetime.not_after - kp.leaf_node.lifetime.not_before, 3600u + 30u * 24 * 3600);
  return kp;
}

// ts-mls draws its GREASE values at random, each with a small chance, so a
// single key package may carry none.
bool has_grease(const KeyPackage& kp) {
  const mls::Capabilities& c = kp.leaf_node.capabilities;
  for (const auto* list : {&c.cipher_suites, &c.extensions, &c.proposals, &c.credentials}) {
    for (uint16_t v : *list) {
      if ((v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF)) return true;
    }
  }
  return false;
}

// Our commit, merged by its sender and processed by the members given.
void commit_to(Client& sender, const Result<mls::CommitOutput>& out, const std::vector<Client*>& ours,
               const std::vector<TsMlsMember*>& theirs, uint64_t epoch) {
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(wire_format_of(out->commit), mls::WireFormat::kPrivateMessage);
  ASSERT_TRUE(sender.group->merge_pending_commit().ok());
  ASSERT_EQ(sender.group->epoch(), epoch);
  for (Client* c : ours) ASSERT_NO_FATAL_FAILURE(merge_received(*c, out->commit));
  for (TsMlsMember* m : theirs) ASSERT_NO_FATAL_FAILURE(expect_processed(*m, out->commit, epoch));
}

TEST_F(OurGroup, TsMlsMembersFollowEveryCommit) {
  Client alice("alice");
  ASSERT_NO_FATAL_FAILURE(alice.create("alice"));

  // A ts-mls member joins from our Welcome.
  auto bob = start_peer("bob");
  ASSERT_NE(bob, nullptr);
  KeyPackage bob_kp = ts_key_package(*bob);
  ASSERT_FALSE(HasFailure());
  auto add_bob = alice.group->add_members({bob_kp});
  ASSERT_NO_FATAL_FAILURE(commit_to(alice, add_bob, {}, {}, 1));
  ASSERT_TRUE(add_bob->welcome.has_value());
  auto bob_leaf = bob->join(*add_bob->welcome);
  ASSERT_TRUE(bob_leaf.ok()) << bob_leaf.error().message;
  EXPECT_EQ(*bob_leaf, 1u);
  ASSERT_NO_FATAL_FAILURE(expect_in_step(1, {{&alice, "alice"}}, {bob.get()}));

  // One more of ours.
  Client carol("carol");
  auto add_carol = alice.group->add_members({carol.key_package.key_package});
  ASSERT_NO_FATAL_FAILURE(commit_to(alice, add_carol, {}, {bob.get()}, 2));
  ASSERT_NO_FATAL_FAILURE(carol.join(*add_carol->welcome));
  ASSERT_NO_FATAL_FAILURE(expect_in_step(2, {{&alice, "alice"}, {&carol, "carol"}}, {bob.get()}));

  // Two ts-mls members in one commit, made by the member we added last.
  auto dave = start_peer("dave");
  auto erin = start_peer("erin");
  ASSERT_TRUE(dave && erin);
  KeyPackage dave_kp = ts_key_package(*dave);
  KeyPackage erin_kp = ts_key_package(*erin);
  ASSERT_FALSE(HasFailure());
  // Across three key packages the chance that none carries GREASE is
  // negligible; without it the tolerance would go untested.
  EXPECT_TRUE(has_grease(bob_kp) || has_grease(dave_kp) || has_grease(erin_kp));
  auto add_two = carol.group->add_members({dave_kp, erin_kp});
  ASSERT_NO_FATAL_FAILURE(commit_to(carol, add_two, {&alice}, {bob.get()}, 3));
  for (TsMlsMember* m : {dave.get(), erin.get()}) {
    auto joined = m->join(*add_two->welcome);
    ASSERT_TRUE(joined.ok()) << joined.error().message;
  }
  std::vector<TsMlsMember*> theirs = {bob.get(), dave.get(), erin.get()};
  ASSERT_NO_FATAL_FAILURE(expect_in_step(3, {{&alice, "alice"}, {&carol, "carol"}}, theirs));

  // Our member removed, with a path; it ends Inactive.
  auto rm_carol = alice.group->remove_members({carol.group->own_leaf().value});
  ASSERT_NO_FATAL_FAILURE(commit_to(alice, rm_carol, {&carol}, theirs, 4));
  EXPECT_EQ(carol.group->status(), GroupStatus::kInactive);
  ASSERT_NO_FATAL_FAILURE(expect_in_step(4, {{&alice, "alice"}}, theirs));

  // An empty commit with a fresh path over the tree with a blank leaf.
  ASSERT_NO_FATAL_FAILURE(commit_to(alice, alice.group->commit({}, /*force_path=*/true), {}, theirs, 5));
  ASSERT_NO_FATAL_FAILURE(expect_in_step(5, {{&alice, "alice"}}, theirs));

  // A ts-mls member removed: the rest go on, it stays behind and knows.
  auto rm_dave = alice.group->remove_members({3});
  ASSERT_NO_FATAL_FAILURE(commit_to(alice, rm_dave, {}, {bob.get(), erin.get()}, 6));
  ASSERT_NO_FATAL_FAILURE(expect_processed(*dave, rm_dave->commit, 5, /*removed=*/true));
  theirs = {bob.get(), erin.get()};
  ASSERT_NO_FATAL_FAILURE(expect_in_step(6, {{&alice, "alice"}}, theirs));

  // A new member of ours fills the lowest blank leaf.
  Client frank("frank");
  auto add_frank = alice.group->add_members({frank.key_package.key_package});
  ASSERT_NO_FATAL_FAILURE(commit_to(alice, add_frank, {}, theirs, 7));
  ASSERT_NO_FATAL_FAILURE(frank.join(*add_frank->welcome));
  EXPECT_EQ(frank.group->own_leaf().value, 2u);
  ASSERT_NO_FATAL_FAILURE(expect_in_step(7, {{&alice, "alice"}, {&frank, "frank"}}, theirs));

  // ts-mls commits in our group too, and we follow; frank, added without a
  // path, sits unmerged below the parents the path replaces.
  auto upd = bob->update();
  ASSERT_TRUE(upd.ok()) << upd.error().message;
  EXPECT_EQ(upd->epoch, 8u);
  for (Client* c : {&alice, &frank}) ASSERT_NO_FATAL_FAILURE(merge_received(*c, upd->commit));
  ASSERT_NO_FATAL_FAILURE(expect_processed(*erin, upd->commit, 8));
  ASSERT_NO_FATAL_FAILURE(expect_in_step(8, {{&alice, "alice"}, {&frank, "frank"}}, theirs));

  // The member that joined last commits a path of its own.
  ASSERT_NO_FATAL_FAILURE(commit_to(frank, frank.group->commit({}, /*force_path=*/true), {&alice}, theirs, 9));
  ASSERT_NO_FATAL_FAILURE(expect_in_step(9, {{&alice, "alice"}, {&frank, "frank"}}, theirs));
}

}  // namespace
}  // namespace quendrel::interop
