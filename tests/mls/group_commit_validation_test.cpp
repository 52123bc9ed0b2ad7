/*
 * Tests how a group checks the proposals of a commit, both as the committer building it and as a
 * receiver processing it. Most tests start from a Trio, try a commit or pass a message through a
 * member's process, and compare the error message text exactly, so rewording an error breaks them.
 * A refused commit must leave the committer Operational at its epoch. An accepted one leaves it
 * PendingCommit until merge_pending_commit; the others then apply it and expect_agreement compares
 * them. Two tests call resolve_proposals and apply_proposals directly, with no group around them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/framing/content_signing.h"
#include "mls/framing/public_message_protection.h"
#include "mls/group/proposal_rules.h"
#include "mls/group_test_fixture.h"
#include "mls/limits.h"

namespace quendrel::mls::test {
namespace {

// Builds an external PSK id whose nonce is nonce_size bytes, all 1. The default of 32 passes the
// size check. The row with 5 also names an id no store holds, yet expects the nonce error, so the
// size check must come before the lookup.
PreSharedKeyID external_psk(const std::string& id, size_t nonce_size = 32) {
  PreSharedKeyID p;
  p.type = PskType::kExternal;
  p.psk_id = to_bytes(id);
  p.psk_nonce = Bytes(nonce_size, 1);
  return p;
}

// Each row hands one proposal list straight to commit. tampered has one signature byte flipped.
// own_update is the committer's own leaf 0 relabelled as an Update. reinit is a resumption PSK
// with ReInit usage, pointing at this group and its current epoch.
TEST(GroupCommitValidation, CommitterRefusesInvalidProposalLists) {
  Trio t;
  Client outsider("dave");
  KeyPackage tampered = outsider.key_package.key_package;
  tampered.signature[0] ^= 1;
  LeafNode own_update = *t.a.group->tree().leaf(LeafIndex(0));
  own_update.source = LeafNodeSource::kUpdate;
  PreSharedKeyID reinit;
  reinit.type = PskType::kResumption;
  reinit.usage = ResumptionPskUsage::kReInit;
  reinit.psk_group_id = t.a.group->group_id();
  reinit.psk_epoch = t.a.group->epoch();
  reinit.psk_nonce = Bytes(32, 3);

  struct Case {
    const char* name;
    std::vector<Proposal> proposals;
    const char* error;
  };
  // Leaf 7 lies beyond a three-member tree. Adding one key package twice fails with the same
  // message as adding one already in the group, so the second Add is checked against the first as
  // well as against the tree.
  const Case cases[] = {
      {"remove of a leaf outside the tree", {Proposal{Remove{7}}}, "remove of a blank or absent leaf 7"},
      {"remove of the committer", {Proposal{Remove{0}}}, "committer cannot remove itself"},
      {"the same leaf removed twice", {Proposal{Remove{1}}, Proposal{Remove{1}}}, "two removes of leaf 1"},
      {"add of a key package with a bad signature", {Proposal{Add{tampered}}}, "add: key package signature is invalid"},
      {"add of a key package already in the group", {Proposal{Add{t.b.key_package.key_package}}},
       "add of a key package whose keys are already in the group"},
      {"the same key package added twice",
       {Proposal{Add{outsider.key_package.key_package}}, Proposal{Add{outsider.key_package.key_package}}},
       "add of a key package whose keys are already in the group"},
      {"reinitialisation", {Proposal{ReInit{Bytes(16, 1), 1, 1, {}}}}, "reinitialisation is not supported"},
      {"external init", {Proposal{ExternalInit{Bytes(32, 2)}}}, "external init in a member's commit"},
      {"two context extension proposals", {Proposal{GroupContextExtensions{}}, Proposal{GroupContextExtensions{}}},
       "two group context extensions proposals"},
      {"unknown external PSK", {Proposal{PreSharedKey{external_psk("nobody")}}}, "unknown external PSK"},
      {"PSK nonce of the wrong size", {Proposal{PreSharedKey{external_psk("nobody", 5)}}},
       "PSK nonce has the wrong size"},
      {"update of the committer's own leaf", {Proposal{Update{own_update}}}, "committer cannot commit its own update"},
      {"a resumption PSK for a reinitialisation", {Proposal{PreSharedKey{reinit}}},
       "resumption PSK of a reinit or branch"},
  };
  // After every refusal the group must still be Operational at epoch 2. A refused commit that left
  // a pending commit behind would make the next row fail with the pending-commit error instead of
  // its own.
  for (const auto& c : cases) {
    auto r = t.a.group->commit(c.proposals);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(t.a.group->status(), GroupStatus::kOperational) << c.name;
    EXPECT_EQ(t.a.group->epoch(), 2u) << c.name;
  }
}

// Another member's Updates reach the committer as proposals it queues; the
// committer refuses to commit them where they clash, as its receivers would.
TEST(GroupCommitValidation, CommitterRefusesQueuedUpdatesThatClash) {
  // bob_updates is how many Update proposals Bob sends and Alice queues before she commits the
  // row's extra proposals.
  struct Case {
    const char* name;
    int bob_updates;
    std::vector<Proposal> proposals;
    const char* error;
  };
  const Case cases[] = {
      {"two updates of one member", 2, {}, "two updates for leaf 1"},
      {"an update and a removal of one member", 1, {Proposal{Remove{1}}}, "update and remove of leaf 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Trio for each row, since proposals queued for one row would otherwise stay in
    // Alice's queue for the next.
    Trio t;
    for (int i = 0; i < c.bob_updates; ++i) {
      auto update = t.b.group->propose_update();
      ASSERT_TRUE(update.ok()) << update.error().message;
      auto queued = t.a.process(*update);
      ASSERT_TRUE(queued.ok()) << queued.error().message;
    }
    auto r = t.a.group->commit(c.proposals);
    // Folding success into the string "committed" keeps a single check for both outcomes. A commit
    // that wrongly succeeds shows up as a mismatch against the expected error.
    EXPECT_EQ(r.ok() ? "committed" : r.error().message, c.error);
    EXPECT_EQ(t.a.group->status(), r.ok() ? GroupStatus::kPendingCommit : GroupStatus::kOperational);
  }
}

// Which key packages belong to one client is the application's to say; the
// group refuses only keys it already holds. Two key packages of one
// identity, and one of an identity already in the group, are added, and
// every member follows.
TEST(GroupCommitValidation, AddsOfOneIdentityAreAccepted) {
  Trio t;
  Client bob_again("bob"), dave("dave"), dave_again("dave");
  // bob_again carries Bob's identity with new keys, and Dave comes twice. All three adds are
  // taken, so the member count goes from three to six.
  auto r = t.a.group->add_members(
      {bob_again.key_package.key_package, dave.key_package.key_package, dave_again.key_package.key_package});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(t.a.group->merge_pending_commit().ok());
  t.b.apply_commit(r->commit);
  t.c.apply_commit(r->commit);
  EXPECT_EQ(t.a.group->member_count(), 6u);
  expect_agreement({&t.a, &t.b, &t.c});
}

TEST(GroupCommitValidation, ExternalPskEntersTheKeySchedule) {
  Trio t;
  // Every member stores the same 32-byte secret under the id "shared" before the commit, so each
  // receiver can find the PSK the commit names.
  for (Client* x : {&t.a, &t.b, &t.c}) store_external_psk(*x->store, to_bytes("shared"), Bytes(32, 0x5A));
  auto r = t.a.group->commit({Proposal{PreSharedKey{external_psk("shared")}}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(t.a.group->merge_pending_commit().ok());
  t.b.apply_commit(r->commit);
  // Carol holds a different secret under the same id: the confirmation
  // tag gives her away.
  store_external_psk(*t.c.store, to_bytes("shared"), Bytes(32, 0x00));
  // Carol's store now maps "shared" to other bytes, so she derives a different key schedule. Her
  // first failing check is the confirmation tag.
  auto refused = t.c.process(r->commit);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "confirmation tag does not match");
  // Only Alice and Bob are compared; Carol stays at the old epoch.
  expect_agreement({&t.a, &t.b});
}

TEST(GroupCommitValidation, ReceiverRefusesUnknownReferenceAndTampering) {
  Trio t;
  // Alice's proposal reaches Bob but not Carol; her commit names it.
  auto prop = t.a.group->propose_remove(2);
  ASSERT_TRUE(prop.ok());
  ASSERT_TRUE(t.b.process(*prop).ok());
  auto commit = t.a.group->commit({});
  ASSERT_TRUE(commit.ok()) << commit.error().message;

  auto unknown = t.c.process(commit->commit);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "commit names an unknown proposal");

  Bytes flipped = commit->commit;
  // Flipping one bit three bytes from the end alters the protected commit. The refusal must start
  // with "content: "; rfind with position 0 is a prefix test.
  flipped[flipped.size() - 3] ^= 0x10;
  auto tampered = t.b.process(flipped);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message.rfind("content: ", 0), 0u) << tampered.error().message;

  // The genuine commit still stages for Bob; merged, it removes Carol.
  t.b.apply_commit(commit->commit);
  // Alice merges only after Bob has staged the genuine commit. A member count of two shows that
  // Carol was removed.
  ASSERT_TRUE(t.a.group->merge_pending_commit().ok());
  expect_agreement({&t.a, &t.b});
  EXPECT_EQ(t.a.group->member_count(), 2u);
}

TEST(GroupCommitValidation, ExternalJoinProposalIsRecognisedButNotKept) {
  Trio t;
  Client dave("dave");
  // Dave is no member. His Add has a NewMemberProposal sender, is signed with his own key and goes
  // out as a PublicMessage.
  FramedContent fc;
  fc.group_id = t.a.group->group_id();
  fc.epoch = t.a.group->epoch();
  fc.sender = SenderNewMemberProposal{};
  fc.content = Proposal{Add{dave.key_package.key_package}};
  auto ac = sign_content(WireFormat::kPublicMessage, fc, dave.signer.private_key.view(), t.a.group->context());
  ASSERT_TRUE(ac.ok());
  auto pub = protect_public(*ac, t.a.group->context(), {});
  ASSERT_TRUE(pub.ok()) << pub.error().message;
  MLSMessage m;
  m.message = *pub;
  Bytes wire = tls::serialize(m).value();

  // Every member accepts the message, returns the proposal and reports the new-member sender type.
  for (Client* x : {&t.a, &t.b, &t.c}) {
    auto r = x->process(wire);
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->proposal.has_value());
    EXPECT_EQ(sender_type(r->sender), SenderType::kNewMemberProposal);
  }
  // Anyone can send these, so none is kept: a commit carries nobody in, and
  // the store holds no proposal.
  for (Client* x : {&t.a, &t.b, &t.c}) {
    // Looks for any store key that starts with the queued-proposal label. The size check comes
    // first so that std::equal never reads past the end of a shorter key.
    bool kept = false;
    const std::string_view label = record::kQueuedProposal;
    x->store->read_all([&](const KeyValueStore::Map& map) {
      for (const auto& [key, value] : map) {
        kept |= key.size() >= label.size() && std::equal(label.begin(), label.end(), key.begin());
      }
    });
    EXPECT_FALSE(kept);
  }
  // Carol's empty commit carries no Welcome, which shows that Dave's Add was never queued by her.
  auto commit = t.c.group->commit({});
  ASSERT_TRUE(commit.ok()) << commit.error().message;
  EXPECT_FALSE(commit->welcome.has_value());
  ASSERT_TRUE(t.c.group->merge_pending_commit().ok());
  t.a.apply_commit(commit->commit);
  t.b.apply_commit(commit->commit);
  expect_agreement({&t.a, &t.b, &t.c});

  // A new member's proposal that is not its own Add is refused.
  fc.epoch = t.a.group->epoch();
  fc.content = Proposal{Remove{0}};
  auto bad = sign_content(WireFormat::kPublicMessage, fc, dave.signer.private_key.view(), t.a.group->context());
  ASSERT_TRUE(bad.ok());
  PublicMessage bad_pub;
  bad_pub.content = bad->content;
  bad_pub.auth = bad->auth;
  MLSMessage bm;
  bm.message = bad_pub;
  EXPECT_FALSE(t.a.group->process_message(bm).ok());
}

TEST(GroupCommitValidation, MembershipCommitsCarryOnlyTheirOwnProposals) {
  Trio t;
  // Bob proposes removing Carol, and Alice queues it before she adds Dave.
  auto prop = t.b.group->propose_remove(2);
  ASSERT_TRUE(prop.ok());
  ASSERT_TRUE(t.a.process(*prop).ok());
  Client dave("dave");
  auto add = t.a.group->add_members({dave.key_package.key_package});
  ASSERT_TRUE(add.ok()) << add.error().message;
  auto m = tls::deserialize<MLSMessage>(add->commit);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(t.a.group->merge_pending_commit().ok());
  t.c.apply_commit(add->commit);
  // Carol was not removed: the received proposal was not carried.
  EXPECT_EQ(t.c.group->status(), GroupStatus::kOperational);
  // Four members means Dave joined and nobody left. Together with Carol staying Operational, this
  // shows add_members committed only its own Add.
  EXPECT_EQ(t.a.group->member_count(), 4u);
}

TEST(GroupCommitValidation, ReferencesResolveOnceEach) {
  // ref(b) is a ProposalRef with every byte set to b.
  auto ref = [](uint8_t b) {
    ProposalRef r;
    r.value.fill(b);
    return r;
  };
  // The queue holds ref(2) before ref(1), the reverse of the commit's order. The results show that
  // resolution follows the commit and looks entries up by value.
  const std::vector<QueuedProposal> queue = {
      {ref(2), Proposal{Remove{4}}, SenderMember{1}},
      {ref(1), Proposal{Remove{3}}, SenderMember{2}},
  };
  Commit commit;
  commit.proposals = {ProposalOrRef{ref(1)}, ProposalOrRef{Proposal{Remove{5}}}, ProposalOrRef{ref(2)}};
  auto resolved = resolve_proposals(commit, LeafIndex(0), queue);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  ASSERT_EQ(resolved->size(), 3u);
  // A reference resolves to a pointer into its queue entry and keeps that entry's sender, leaf 2.
  // An inline proposal points into the commit itself and takes the committer, leaf 0, as its
  // sender.
  EXPECT_EQ((*resolved)[0].proposal, &queue[1].proposal);
  EXPECT_EQ(std::get<SenderMember>((*resolved)[0].sender).leaf_index, 2u);
  EXPECT_EQ((*resolved)[1].proposal, commit.proposals[1].proposal());
  EXPECT_EQ(std::get<SenderMember>((*resolved)[1].sender).leaf_index, 0u);
  EXPECT_EQ((*resolved)[2].proposal, &queue[0].proposal);

  // A reference is refused when named twice, even though it is in the queue. ref(3) matches no
  // queue entry.
  commit.proposals = {ProposalOrRef{ref(2)}, ProposalOrRef{ref(1)}, ProposalOrRef{ref(2)}};
  EXPECT_EQ(resolve_proposals(commit, LeafIndex(0), queue).error().message, "commit names a proposal twice");
  commit.proposals = {ProposalOrRef{ref(3)}};
  EXPECT_EQ(resolve_proposals(commit, LeafIndex(0), queue).error().message, "commit names an unknown proposal");
}

TEST(GroupCommitValidation, AddToAFullGroupIsRefused) {
  Client member("member"), outsider("outsider");
  EpochState next;
  // A tree of kMaxTreeNodes nodes with the member's leaf on every even index, that is, in every
  // leaf slot. An Add therefore finds no blank leaf.
  RatchetTree leaves(kMaxTreeNodes);
  SharedNode leaf(Node{member.key_package.key_package.leaf_node});
  for (size_t i = 0; i < leaves.size(); i += 2) leaves[i] = leaf;
  next.tree = std::move(GroupTree::from_wire(std::move(leaves))).value();
  KeyValueStore store;
  std::map<Bytes, SecretBytes, BytesLess> own_update_keys;
  PastResumptionPsks past;
  const Proposal proposal{Add{outsider.key_package.key_package}};
  const std::vector<ResolvedProposal> add = {{&proposal, SenderMember{0}}};
  // apply_proposals runs against this state alone, with an empty store, no own update keys and no
  // past resumption PSKs.
  auto r = apply_proposals(next, add, LeafIndex(0), ProposalEnvironment{store, LeafPolicy{wall_clock_now()}, own_update_keys, past});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kGroupFull);
}

TEST(GroupCommitValidation, ExporterRefusesOversizedLengths) {
  Trio t;
  // 8160 is 255 × 32, the most HKDF-Expand yields with a 32-byte hash. 65536 is one more than a
  // 16-bit length can hold.
  EXPECT_EQ(t.a.group->export_secret(as_bytes("x"), {}, 8160)->size(), 8160u);
  EXPECT_FALSE(t.a.group->export_secret(as_bytes("x"), {}, 65536).ok());
}

}  // namespace
}  // namespace quendrel::mls::test
