/*
 * Tests a group's life from creation through adds, an update and a removal, and joins by Welcome,
 * using the Client fixture. A commit leaves its sender PendingCommit at the old epoch until
 * merge_pending_commit. Receivers take it with apply_commit and joiners with join, after which
 * expect_agreement compares the members. Further tests cover a single pending commit at a time, a
 * received commit replacing one's own pending one, single-use Welcomes, joining without a ratchet
 * tree, and refusing clear handshakes and messages from an older epoch.
 */
#include <gtest/gtest.h>

#include "mls/framing/content_signing.h"
#include "mls/group_test_fixture.h"

namespace quendrel::mls::test {
namespace {

TEST(GroupLifecycle, NewGroupHasOneMemberAtEpochZero) {
  Client a("alice");
  a.create("alice");
  const Group& g = *a.group;
  EXPECT_EQ(g.group_id().size(), 16u);
  EXPECT_EQ(g.epoch(), 0u);
  EXPECT_EQ(g.status(), GroupStatus::kOperational);
  EXPECT_EQ(g.member_count(), 1u);
  EXPECT_EQ(g.own_leaf().value, 0u);
  const LeafNode* leaf = g.tree().leaf(LeafIndex(0));
  ASSERT_NE(leaf, nullptr);
  // The group leaf has a key of its own, not the key package's.
  EXPECT_NE(leaf->encryption_key, a.key_package.key_package.leaf_node.encryption_key);
  EXPECT_EQ(leaf->capabilities, default_capabilities());
  EXPECT_TRUE(leaf->extensions.empty());
  EXPECT_TRUE(g.context().extensions.empty());

  Client b("bob");
  b.create("bob");
  // Two creations give different group ids, even though each creator holds leaf 0 at epoch 0.
  EXPECT_NE(a.group->group_id(), b.group->group_id());
}

TEST(GroupLifecycle, AddUpdateRemoveKeepsEveryoneInStep) {
  Client a("alice"), b("bob"), c("carol"), d("dave");
  a.create("alice");

  auto add_b = a.group->add_members({b.key_package.key_package});
  ASSERT_TRUE(add_b.ok()) << add_b.error().message;
  ASSERT_TRUE(add_b->welcome.has_value());
  EXPECT_EQ(a.group->status(), GroupStatus::kPendingCommit);
  // The commit does not advance the creator's epoch until it is merged.
  EXPECT_EQ(a.group->epoch(), 0u);
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  b.join(*add_b->welcome);
  EXPECT_EQ(b.group->epoch(), 1u);
  // Bob takes leaf 1, the first free leaf after Alice's.
  EXPECT_EQ(b.group->own_leaf().value, 1u);
  expect_agreement({&a, &b});

  // Two members added at once; the existing member processes the commit.
  auto add_cd = b.group->add_members({c.key_package.key_package, d.key_package.key_package});
  ASSERT_TRUE(add_cd.ok()) << add_cd.error().message;
  // Alice applies Bob's commit while Bob's is still pending; each of them reaches epoch 2 on its
  // own.
  a.apply_commit(add_cd->commit);
  ASSERT_TRUE(b.group->merge_pending_commit().ok());
  c.join(*add_cd->welcome);
  d.join(*add_cd->welcome);
  expect_agreement({&a, &b, &c, &d});
  EXPECT_EQ(a.group->member_count(), 4u);

  // An update proposal, committed by reference by another member.
  auto upd = c.group->propose_update();
  ASSERT_TRUE(upd.ok()) << upd.error().message;
  for (Client* x : {&a, &b, &d}) {
    auto p = x->process(*upd);
    ASSERT_TRUE(p.ok()) << p.error().message;
    ASSERT_TRUE(p->proposal.has_value());
  }
  // Dave's empty commit carries Carol's queued update by reference. Three commits in all bring the
  // group to epoch 3.
  auto commit = d.group->commit({});
  ASSERT_TRUE(commit.ok()) << commit.error().message;
  for (Client* x : {&a, &b, &c}) x->apply_commit(commit->commit);
  ASSERT_TRUE(d.group->merge_pending_commit().ok());
  expect_agreement({&a, &b, &c, &d});
  EXPECT_EQ(a.group->epoch(), 3u);

  // A removal: the removed member ends Inactive and can do nothing more.
  auto rm = a.group->remove_members({1});
  ASSERT_TRUE(rm.ok()) << rm.error().message;
  // A commit that only removes adds nobody, so it has no Welcome.
  EXPECT_FALSE(rm->welcome.has_value());
  for (Client* x : {&b, &c, &d}) x->apply_commit(rm->commit);
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  EXPECT_EQ(b.group->status(), GroupStatus::kInactive);
  // Once inactive, Bob cannot even export a secret.
  EXPECT_FALSE(b.group->export_secret(as_bytes("qel/audio"), {}, 32).ok());
  expect_agreement({&a, &c, &d});
  EXPECT_EQ(a.group->member_count(), 3u);

  // Carol protects a message after the removal: Bob refuses it because he is inactive, while Dave
  // opens it.
  auto app = c.group->protect_application(as_bytes("after removal"));
  ASSERT_TRUE(app.ok());
  auto refused = b.process(*app);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "group is inactive");
  auto opened = d.process(*app);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(*opened->application_data, to_bytes("after removal"));
}

TEST(GroupLifecycle, PendingCommitBlocksAnotherAndClears) {
  Client a("alice"), b("bob"), c("carol");
  a.create("alice");
  auto first = a.group->add_members({b.key_package.key_package});
  ASSERT_TRUE(first.ok());
  auto second = a.group->add_members({c.key_package.key_package});
  // The second add is refused while the first commit is still pending.
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "a commit of this member is already pending");

  a.group->clear_pending_commit();
  EXPECT_EQ(a.group->status(), GroupStatus::kOperational);
  // Clearing drops the pending commit and returns the group to Operational at epoch 0.
  EXPECT_EQ(a.group->epoch(), 0u);
  // The Welcome of the cleared commit leads to an epoch the creator never
  // reaches; a fresh commit works.
  auto again = a.group->add_members({c.key_package.key_package});
  ASSERT_TRUE(again.ok()) << again.error().message;
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  c.join(*again->welcome);
  expect_agreement({&a, &c});
}

TEST(GroupLifecycle, ReceivedCommitWinsOverOwnPendingCommit) {
  Client a("alice"), b("bob"), c("carol");
  a.create("alice");
  auto add_b = a.group->add_members({b.key_package.key_package});
  ASSERT_TRUE(add_b.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  b.join(*add_b->welcome);

  auto own = a.group->add_members({c.key_package.key_package});
  ASSERT_TRUE(own.ok());
  // Bob commits at epoch 1 while Alice's own add of Carol is pending. Applying Bob's commit
  // discards hers, with no pending commit left.
  auto theirs = b.group->commit({}, true);
  ASSERT_TRUE(theirs.ok()) << theirs.error().message;
  a.apply_commit(theirs->commit);
  EXPECT_EQ(a.group->status(), GroupStatus::kOperational);
  EXPECT_FALSE(a.group->has_pending_commit());
  ASSERT_TRUE(b.group->merge_pending_commit().ok());
  expect_agreement({&a, &b});
}

TEST(GroupLifecycle, WelcomeServesOneJoin) {
  Client a("alice"), b("bob");
  a.create("alice");
  auto add_b = a.group->add_members({b.key_package.key_package});
  ASSERT_TRUE(add_b.ok());
  b.join(*add_b->welcome);
  // Joining removed Bob's key package from his store, so reusing the same Welcome finds no key
  // package.
  EXPECT_FALSE(load_key_package(*b.store, b.key_package.ref).has_value());
  auto m = tls::deserialize<MLSMessage>(*add_b->welcome);
  ASSERT_TRUE(m.ok());
  auto twice = Group::join(b.store, std::get<Welcome>(m->message));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "no key package of this member in the Welcome");
}

TEST(GroupLifecycle, WelcomeWithoutTreeIsRefused) {
  Client a("alice"), b("bob");
  GroupConfig no_tree;
  // Without the ratchet tree extension, the GroupInfo in the Welcome carries no tree.
  no_tree.ratchet_tree_extension = false;
  auto g = Group::create(a.store, a.signer, Credential::basic(to_bytes("alice")), no_tree);
  ASSERT_TRUE(g.ok());
  auto add_b = g->add_members({b.key_package.key_package});
  ASSERT_TRUE(add_b.ok());
  auto m = tls::deserialize<MLSMessage>(*add_b->welcome);
  ASSERT_TRUE(m.ok());
  auto joined = Group::join(b.store, std::get<Welcome>(m->message));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message, "no ratchet tree in the GroupInfo");
  // With the tree handed over out of band the same Welcome works.
  ASSERT_TRUE(g->merge_pending_commit().ok());
  // After the merge, the creator's tree is the one the Welcome's epoch describes; it is passed to
  // join through a pointer.
  RatchetTree tree = g->tree().to_wire();
  auto with_tree = Group::join(b.store, std::get<Welcome>(m->message), {}, &tree);
  ASSERT_TRUE(with_tree.ok()) << with_tree.error().message;
  EXPECT_EQ(with_tree->epoch_authenticator().size(), 32u);
}

TEST(GroupLifecycle, HandshakeMessagesAreRefusedInTheClear) {
  Client a("alice"), b("bob");
  a.create("alice");
  auto add_b = a.group->add_members({b.key_package.key_package});
  ASSERT_TRUE(add_b.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  b.join(*add_b->welcome);

  // A proposal of a member, sent as a PublicMessage.
  FramedContent fc;
  fc.group_id = a.group->group_id();
  fc.epoch = a.group->epoch();
  fc.sender = SenderMember{0};
  fc.content = Proposal{Remove{1}};
  auto ac = sign_content(WireFormat::kPublicMessage, fc, a.signer.private_key.view(), a.group->context());
  ASSERT_TRUE(ac.ok());
  PublicMessage pub;
  pub.content = ac->content;
  pub.auth = ac->auth;
  // A zero membership tag: the expected message names the wire format, not the tag.
  pub.membership_tag = Bytes(32, 0);
  MLSMessage m;
  m.message = pub;
  auto r = b.group->process_message(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "handshake messages of members must be PrivateMessages");
}

TEST(GroupLifecycle, MessagesOfAnotherEpochAreRefused) {
  Client a("alice"), b("bob");
  a.create("alice");
  auto add_b = a.group->add_members({b.key_package.key_package});
  ASSERT_TRUE(add_b.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  b.join(*add_b->welcome);
  // Protected at epoch 1, before the commit. Once Bob reaches epoch 2 it is refused, with both
  // epochs named in the message.
  auto old = a.group->protect_application(as_bytes("epoch 1"));
  ASSERT_TRUE(old.ok());
  auto c = a.group->commit({}, true);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  b.apply_commit(c->commit);
  auto r = b.process(*old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "message is for epoch 1, the group is at epoch 2");
}

}  // namespace
}  // namespace quendrel::mls::test
