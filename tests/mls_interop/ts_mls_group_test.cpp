// A group that ts-mls creates and runs; one of our members joins it from
// ts-mls's Welcome and follows its commits until it is removed.
#include <gtest/gtest.h>

#include "interop_fixture.h"

namespace quendrel::interop {
namespace {

using mls::GroupStatus;
using mls::MLSMessage;
using mls::Welcome;

class TsMlsGroup : public InteropTest {};

TEST_F(TsMlsGroup, OurMemberJoinsFollowsCommitsAndEndsInactive) {
  auto alice = start_peer("alice");
  ASSERT_NE(alice, nullptr);
  auto created = alice->create_group();
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(*created, 0u);

  // ts-mls adds us from our key package; we join from its Welcome, which
  // carries the tree, and both sides export the same secret.
  Client bob("bob");
  auto add_bob = alice->add({key_package_message(bob)});
  ASSERT_TRUE(add_bob.ok()) << add_bob.error().message;
  ASSERT_TRUE(add_bob->welcome.has_value());
  EXPECT_EQ(wire_format_of(*add_bob->welcome), mls::WireFormat::kWelcome);
  ASSERT_NO_FATAL_FAILURE(bob.join(*add_bob->welcome));
  EXPECT_EQ(bob.group->own_leaf().value, 1u);
  EXPECT_FALSE(mls::load_key_package(*bob.store, bob.key_package.ref).has_value());
  ASSERT_NO_FATAL_FAILURE(expect_in_step(1, {{&bob, "bob"}}, {alice.get()}));

  // A further ts-mls member: an add commit without a path, its content
  // padded by ts-mls.
  auto carol = start_peer("carol");
  ASSERT_NE(carol, nullptr);
  auto carol_kp = carol->key_package();
  ASSERT_TRUE(carol_kp.ok()) << carol_kp.error().message;
  auto add_carol = alice->add({*carol_kp});
  ASSERT_TRUE(add_carol.ok()) << add_carol.error().message;
  ASSERT_NO_FATAL_FAILURE(merge_received(bob, add_carol->commit));
  ASSERT_TRUE(add_carol->welcome.has_value());
  ASSERT_TRUE(carol->join(*add_carol->welcome).ok());
  ASSERT_NO_FATAL_FAILURE(expect_in_step(2, {{&bob, "bob"}}, {alice.get(), carol.get()}));

  // Empty commits with update paths from two different leaves: each path
  // secret reaches us through a different copath node.
  for (TsMlsMember* committer : {alice.get(), carol.get()}) {
    SCOPED_TRACE("update by " + committer->name());
    auto upd = committer->update();
    ASSERT_TRUE(upd.ok()) << upd.error().message;
    ASSERT_NO_FATAL_FAILURE(merge_received(bob, upd->commit));
    TsMlsMember* other = committer == alice.get() ? carol.get() : alice.get();
    ASSERT_NO_FATAL_FAILURE(expect_processed(*other, upd->commit, upd->epoch));
    ASSERT_NO_FATAL_FAILURE(expect_in_step(upd->epoch, {{&bob, "bob"}}, {alice.get(), carol.get()}));
  }
  EXPECT_EQ(bob.group->epoch(), 4u);

  // A member added by someone other than the creator, then a removal with
  // a path.
  auto dave = start_peer("dave");
  ASSERT_NE(dave, nullptr);
  auto dave_kp = dave->key_package();
  ASSERT_TRUE(dave_kp.ok()) << dave_kp.error().message;
  auto add_dave = carol->add({*dave_kp});
  ASSERT_TRUE(add_dave.ok()) << add_dave.error().message;
  ASSERT_NO_FATAL_FAILURE(merge_received(bob, add_dave->commit));
  ASSERT_NO_FATAL_FAILURE(expect_processed(*alice, add_dave->commit, 5));
  ASSERT_TRUE(dave->join(*add_dave->welcome).ok());
  ASSERT_NO_FATAL_FAILURE(expect_in_step(5, {{&bob, "bob"}}, {alice.get(), carol.get(), dave.get()}));

  // Dave sits unmerged below the parents that carol's path set: the next
  // paths must reach him directly and leave him out of the parent hashes,
  // until his own path takes those parents over.
  std::vector<TsMlsMember*> theirs = {alice.get(), carol.get(), dave.get()};
  for (TsMlsMember* committer : {alice.get(), dave.get()}) {
    SCOPED_TRACE("update by " + committer->name());
    auto upd = committer->update();
    ASSERT_TRUE(upd.ok()) << upd.error().message;
    ASSERT_NO_FATAL_FAILURE(merge_received(bob, upd->commit));
    for (TsMlsMember* m : theirs) {
      if (m == committer) continue;
      ASSERT_NO_FATAL_FAILURE(expect_processed(*m, upd->commit, upd->epoch));
    }
    ASSERT_NO_FATAL_FAILURE(expect_in_step(upd->epoch, {{&bob, "bob"}}, theirs));
  }

  // A commit of ours in ts-mls's group, with a path.
  auto ours = bob.group->commit({}, /*force_path=*/true);
  ASSERT_TRUE(ours.ok()) << ours.error().message;
  EXPECT_EQ(wire_format_of(ours->commit), mls::WireFormat::kPrivateMessage);
  ASSERT_TRUE(bob.group->merge_pending_commit().ok());
  for (TsMlsMember* m : theirs) ASSERT_NO_FATAL_FAILURE(expect_processed(*m, ours->commit, 8));
  ASSERT_NO_FATAL_FAILURE(expect_in_step(8, {{&bob, "bob"}}, theirs));

  auto rm_carol = alice->remove({2});
  ASSERT_TRUE(rm_carol.ok()) << rm_carol.error().message;
  ASSERT_NO_FATAL_FAILURE(merge_received(bob, rm_carol->commit));
  ASSERT_NO_FATAL_FAILURE(expect_processed(*dave, rm_carol->commit, 9));
  ASSERT_NO_FATAL_FAILURE(expect_processed(*carol, rm_carol->commit, 8, /*removed=*/true));
  EXPECT_EQ(bob.group->member_count(), 3u);
  ASSERT_NO_FATAL_FAILURE(expect_in_step(9, {{&bob, "bob"}}, {alice.get(), dave.get()}));

  // Our own removal: the staged commit says so, and merging it leaves the
  // group Inactive, exporting nothing more.
  auto rm_bob = dave->remove({1});
  ASSERT_TRUE(rm_bob.ok()) << rm_bob.error().message;
  EXPECT_EQ(wire_format_of(rm_bob->commit), mls::WireFormat::kPrivateMessage);
  auto processed = bob.process(rm_bob->commit);
  ASSERT_TRUE(processed.ok()) << processed.error().message;
  ASSERT_TRUE(processed->staged_commit.has_value());
  EXPECT_TRUE(processed->staged_commit->removes_self());
  ASSERT_TRUE(bob.group->merge_staged_commit(std::move(*processed->staged_commit)).ok());
  EXPECT_EQ(bob.group->status(), GroupStatus::kInactive);
  EXPECT_FALSE(bob.group->export_secret(as_bytes(kExporterLabel), {}, 32).ok());
  ASSERT_NO_FATAL_FAILURE(expect_processed(*alice, rm_bob->commit, 10));
  ASSERT_NO_FATAL_FAILURE(expect_in_step(10, {}, {alice.get(), dave.get()}));
}

}  // namespace
}  // namespace quendrel::interop
