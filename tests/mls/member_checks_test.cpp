// What a member refuses of what other members send: leaves that break the
// rules of RFC 9420 section 7.3 in Adds, Updates and a committer's path, and
// the GroupContext extensions measured over the members after a commit.
// Each dishonest message is forged (tests/mls/forgery.h), so the committer's
// own checks cannot stop it before the receivers see it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/forgery.h"
#include "mls/group/proposal_rules.h"
#include "mls/group_test_fixture.h"
#include "mls/limits.h"

namespace quendrel::mls::test {
namespace {

Extension require(RequiredCapabilities rc) { return Extension{extension_type::kRequiredCapabilities, tls::serialize(rc).value()}; }

Credential x509() { return Credential::x509({to_bytes("certificate")}); }

// Trio at epoch 3, its GroupContext requiring basic credentials of everyone.
struct RequiringTrio : Trio {
  RequiringTrio() {
    auto gce = a.group->commit({Proposal{GroupContextExtensions{{require({{}, {}, {1}})}}}});
    EXPECT_TRUE(gce.ok()) << gce.error().message;
    EXPECT_TRUE(a.group->merge_pending_commit().ok());
    b.apply_commit(gce->commit);
    c.apply_commit(gce->commit);
  }
};

void expect_refused(Client& receiver, const Bytes& message, const std::string& error, const char* name) {
  uint64_t epoch = receiver.group->epoch();
  auto r = receiver.process(message);
  ASSERT_FALSE(r.ok()) << name;
  EXPECT_EQ(r.error().message, error) << name;
  EXPECT_EQ(receiver.group->epoch(), epoch) << name;
}

TEST(MemberChecks, AddsThatBreakTheGroupsRules) {
  RequiringTrio t;
  SignatureKeyPair newcomer = SignatureKeyPair::generate();
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"an X.509 member in a basic-only group",
       [](KeyPackage& k) {
         k.leaf_node.credential = x509();
         k.leaf_node.capabilities.credentials = {1, 2};
       },
       "a credential type in use is not supported by every member"},
      {"a member lacking a required credential type",
       [](KeyPackage& k) {
         k.leaf_node.credential = x509();
         k.leaf_node.capabilities.credentials = {2};
       },
       "add: leaf lacks a required credential"},
      {"an unbounded lifetime", [](KeyPackage& k) { k.leaf_node.lifetime = {0, ~uint64_t{0}}; },
       "add: lifetime longer than 7776000 seconds"},
      {"an encryption key of 33 bytes", [](KeyPackage& k) { k.leaf_node.encryption_key.push_back(7); },
       "add: leaf encryption key has the wrong size"},
      {"a small-order init key", [](KeyPackage& k) { k.init_key = Bytes(32, 0); }, "add: init key is a small-order point"},
      {"no mls10", [](KeyPackage& k) { k.leaf_node.capabilities.versions = {2}; }, "add: leaf does not support mls10"},
      {"a leaf extension not advertised", [](KeyPackage& k) { k.leaf_node.extensions = {Extension{0x0B0B, {}}}; },
       "add: leaf carries an extension it does not advertise"},
  };
  Impostor alice(*t.a.group, t.a.store, t.a.signer);
  for (const auto& c : cases) {
    KeyPackage kp = key_package_with(newcomer, c.change);
    // The committer refuses to make the commit...
    auto made = t.a.group->commit({Proposal{Add{kp}}});
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().message, c.error) << c.name;
    EXPECT_EQ(t.a.group->status(), GroupStatus::kOperational) << c.name;
    // ...and every receiver refuses it made all the same.
    Commit forged;
    forged.proposals.push_back(ProposalOrRef{Proposal{Add{kp}}});
    Bytes wire = alice.commit(forged);
    expect_refused(t.b, wire, c.error, c.name);
    expect_refused(t.c, wire, c.error, c.name);
  }
  // A sound key package in the same forgery gets as far as the one thing
  // the forger could not make: the confirmation tag.
  Commit sound;
  sound.proposals.push_back(ProposalOrRef{Proposal{Add{key_package_with(newcomer, [](KeyPackage&) {})}}});
  expect_refused(t.b, alice.commit(sound), "confirmation tag does not match", "a sound key package");
}

// An Add that passes on arrival (its credential type is judged over the
// whole tree) and is then committed by reference.
TEST(MemberChecks, AddByReferenceIsCheckedWhenCommitted) {
  Trio t;
  KeyPackage kp = key_package_with(SignatureKeyPair::generate(), [](KeyPackage& k) {
    k.leaf_node.credential = x509();
    k.leaf_node.capabilities.credentials = {1, 2};
  });
  Impostor bob(*t.b.group, t.b.store, t.b.signer);
  Bytes proposal = bob.proposal(Proposal{Add{kp}});
  ASSERT_TRUE(t.a.process(proposal).ok());
  ASSERT_TRUE(t.c.process(proposal).ok());

  auto made = t.a.group->commit({});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, "a credential type in use is not supported by every member");

  Impostor alice(*t.a.group, t.a.store, t.a.signer);
  Commit forged;
  forged.proposals.push_back(ProposalOrRef{bob.last_ref});
  expect_refused(t.c, alice.commit(forged), "a credential type in use is not supported by every member", "by ref");
}

// Updates are refused on arrival, by every member that receives them.
TEST(MemberChecks, UpdatesThatBreakTheRules) {
  Trio t;
  struct Case {
    const char* name;
    std::function<void(LeafNode&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"a switch to an X.509 credential",
       [](LeafNode& l) {
         l.credential = x509();
         l.capabilities.credentials = {1, 2};
       },
       "new leaf changes the credential type"},
      {"another identity", [](LeafNode& l) { l.credential.identity = to_bytes("mallory"); },
       "new leaf changes the member's identity"},
      {"an encryption key of 33 bytes", [](LeafNode& l) { l.encryption_key.push_back(1); },
       "leaf encryption key has the wrong size"},
      {"no suite 1", [](LeafNode& l) { l.capabilities.cipher_suites = {3}; }, "leaf does not support the cipher suite"},
      {"a commit's source", [](LeafNode& l) { l.source = LeafNodeSource::kCommit; }, "update leaf has the wrong source"},
      {"a leaf extension not advertised", [](LeafNode& l) { l.extensions = {Extension{0x0B0B, {}}}; },
       "leaf carries an extension it does not advertise"},
  };
  Impostor bob(*t.b.group, t.b.store, t.b.signer);
  const uint32_t at = t.b.group->own_leaf().value;
  for (const auto& c : cases) {
    LeafNode leaf = *t.b.group->tree().leaf(LeafIndex(at));
    leaf.encryption_key = hpke::generate_key_pair().public_key;
    leaf.source = LeafNodeSource::kUpdate;
    leaf.parent_hash.clear();
    c.change(leaf);
    ASSERT_TRUE(sign_leaf_node(leaf, t.b.signer.private_key.view(), t.b.group->group_id(), at).ok());
    Bytes wire = bob.proposal(Proposal{Update{leaf}});
    expect_refused(t.a, wire, c.error, c.name);
    expect_refused(t.c, wire, c.error, c.name);
  }
}

// Proposals that no commit could carry are refused on arrival by every
// receiver and never queued, so a commit naming one names an unknown
// proposal. Whether new GroupContext extensions fit the members waits for
// the commit, which decides who the members are.
TEST(MemberChecks, ProposalsNoCommitCouldCarryAreRefusedOnArrival) {
  Trio t;
  struct Case {
    const char* name;
    Proposal proposal;
    const char* error;  // nullptr: queued
  };
  ReInit reinit;
  reinit.group_id = to_bytes("next");
  reinit.cipher_suite = 1;
  const Case cases[] = {
      {"context extensions naming a type twice", Proposal{GroupContextExtensions{{require({}), require({})}}},
       "group context extensions list a type twice"},
      {"a context extension no member supports", Proposal{GroupContextExtensions{{Extension{0x0B0B, {}}}}},
       "group context extension 2827 is not supported"},
      {"required capabilities that do not decode",
       Proposal{GroupContextExtensions{{Extension{extension_type::kRequiredCapabilities, {5}}}}},
       "required capabilities: input ended early"},
      {"a reinitialisation", Proposal{reinit}, "reinitialisation is not supported"},
      {"an external init", Proposal{ExternalInit{Bytes(32, 7)}}, "external init outside an external commit"},
      {"a requirement the members may not meet", Proposal{GroupContextExtensions{{require({{}, {}, {2}})}}}, nullptr},
  };
  Impostor bob(*t.b.group, t.b.store, t.b.signer);
  Impostor alice(*t.a.group, t.a.store, t.a.signer);
  for (const auto& c : cases) {
    Bytes wire = bob.proposal(c.proposal);
    Commit naming;
    naming.proposals.push_back(ProposalOrRef{bob.last_ref});
    if (!c.error) {
      ASSERT_TRUE(t.c.process(wire).ok()) << c.name;
      expect_refused(t.c, alice.commit(naming), "leaf 0: leaf lacks a required credential", c.name);
      continue;
    }
    expect_refused(t.a, wire, c.error, c.name);
    expect_refused(t.c, wire, c.error, c.name);
    expect_refused(t.c, alice.commit(naming), "commit names an unknown proposal", c.name);
  }
}

// A well-formed Update that reuses its old encryption key passes on arrival
// (uniqueness is judged over the tree) and is refused once committed.
TEST(MemberChecks, UpdateReusingItsKeyIsRefusedWhenCommitted) {
  Trio t;
  const uint32_t at = t.b.group->own_leaf().value;
  LeafNode leaf = *t.b.group->tree().leaf(LeafIndex(at));
  leaf.source = LeafNodeSource::kUpdate;
  leaf.parent_hash.clear();
  ASSERT_TRUE(sign_leaf_node(leaf, t.b.signer.private_key.view(), t.b.group->group_id(), at).ok());
  Impostor bob(*t.b.group, t.b.store, t.b.signer);
  Bytes proposal = bob.proposal(Proposal{Update{leaf}});
  ASSERT_TRUE(t.a.process(proposal).ok());
  ASSERT_TRUE(t.c.process(proposal).ok());
  auto made = t.a.group->commit({});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, "update reuses an encryption key");
}

TEST(MemberChecks, PathLeavesThatBreakTheRules) {
  Trio t;
  const Bytes bob_key = t.b.group->tree().leaf(t.b.group->own_leaf())->signature_key;
  struct Case {
    const char* name;
    std::function<void(UpdatePath&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"nothing broken: only the forged confirmation tag is wrong", [](UpdatePath&) {},
       "confirmation tag does not match"},
      {"another identity", [](UpdatePath& p) { p.leaf_node.credential.identity = to_bytes("mallory"); },
       "new leaf changes the member's identity"},
      {"a switch to an X.509 credential",
       [](UpdatePath& p) {
         p.leaf_node.credential = x509();
         p.leaf_node.capabilities.credentials = {1, 2};
       },
       "new leaf changes the credential type"},
      {"an encryption key of 33 bytes", [](UpdatePath& p) { p.leaf_node.encryption_key.push_back(1); },
       "leaf encryption key has the wrong size"},
      {"no suite 1", [](UpdatePath& p) { p.leaf_node.capabilities.cipher_suites = {2}; },
       "leaf does not support the cipher suite"},
      {"a leaf extension not advertised", [](UpdatePath& p) { p.leaf_node.extensions = {Extension{0x0B0B, {}}}; },
       "leaf carries an extension it does not advertise"},
      {"an update's source",
       [](UpdatePath& p) {
         p.leaf_node.source = LeafNodeSource::kUpdate;
         p.leaf_node.parent_hash.clear();
       },
       "path leaf has the wrong source"},
      {"another member's signature key", [&](UpdatePath& p) { p.leaf_node.signature_key = bob_key; },
       "path leaf reuses a signature key"},
      {"a small-order parent key", [](UpdatePath& p) { p.nodes[0].encryption_key = Bytes(32, 0); },
       "update path node key is not a usable X25519 public key"},
      {"a parent key of 33 bytes", [](UpdatePath& p) { p.nodes.back().encryption_key.push_back(2); },
       "update path node key is not a usable X25519 public key"},
  };
  Impostor alice(*t.a.group, t.a.store, t.a.signer);
  for (const auto& c : cases) {
    Commit forged;
    forged.path = alice.path(c.change);
    Bytes wire = alice.commit(forged);
    expect_refused(t.b, wire, c.error, c.name);
    expect_refused(t.c, wire, c.error, c.name);
  }
}

// A proposal list that the committer would refuse to make is refused by
// every receiver too (RFC 9420 section 12.2), whether its proposals come by
// value or by reference.
TEST(MemberChecks, ReceiversRefuseInvalidProposalLists) {
  Trio t;
  for (Client* x : {&t.a, &t.b, &t.c}) store_external_psk(*x->store, to_bytes("shared"), Bytes(32, 0x5A));
  const uint32_t bob_at = t.b.group->own_leaf().value;
  auto bob_update = [&] {
    LeafNode leaf = *t.b.group->tree().leaf(LeafIndex(bob_at));
    leaf.encryption_key = hpke::generate_key_pair().public_key;
    leaf.source = LeafNodeSource::kUpdate;
    leaf.parent_hash.clear();
    EXPECT_TRUE(sign_leaf_node(leaf, t.b.signer.private_key.view(), t.b.group->group_id(), bob_at).ok());
    return leaf;
  };
  Impostor bob(*t.b.group, t.b.store, t.b.signer);
  Impostor alice(*t.a.group, t.a.store, t.a.signer);
  std::vector<ProposalRef> bob_updates;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(t.c.process(bob.proposal(Proposal{Update{bob_update()}})).ok());
    bob_updates.push_back(bob.last_ref);
  }
  LeafNode alice_leaf = *t.a.group->tree().leaf(LeafIndex(0));
  alice_leaf.encryption_key = hpke::generate_key_pair().public_key;
  alice_leaf.source = LeafNodeSource::kUpdate;
  ASSERT_TRUE(sign_leaf_node(alice_leaf, t.a.signer.private_key.view(), t.a.group->group_id(), 0).ok());
  ASSERT_TRUE(t.c.process(alice.proposal(Proposal{Update{alice_leaf}})).ok());
  const ProposalRef alice_update = alice.last_ref;

  PreSharedKeyID shared;
  shared.psk_id = to_bytes("shared");
  shared.psk_nonce = Bytes(32, 1);
  PreSharedKeyID shared_again = shared;
  shared_again.psk_nonce = Bytes(32, 2);
  PreSharedKeyID reinit;
  reinit.type = PskType::kResumption;
  reinit.usage = ResumptionPskUsage::kReInit;
  reinit.psk_group_id = t.a.group->group_id();
  reinit.psk_epoch = t.a.group->epoch();
  reinit.psk_nonce = Bytes(32, 3);

  struct Case {
    const char* name;
    std::vector<ProposalOrRef> list;
    const char* error;
  };
  const Case cases[] = {
      {"two updates of one member", {ProposalOrRef{bob_updates[0]}, ProposalOrRef{bob_updates[1]}},
       "two updates for leaf 1"},
      {"an update and a removal of one member", {ProposalOrRef{bob_updates[0]}, ProposalOrRef{Proposal{Remove{1}}}},
       "update and remove of leaf 1"},
      {"the committer's own update", {ProposalOrRef{alice_update}}, "committer cannot commit its own update"},
      {"the committer's own removal", {ProposalOrRef{Proposal{Remove{0}}}}, "committer cannot remove itself"},
      {"one PSK twice", {ProposalOrRef{Proposal{PreSharedKey{shared}}}, ProposalOrRef{Proposal{PreSharedKey{shared_again}}}},
       "PSK listed twice"},
      {"a resumption PSK for a reinitialisation", {ProposalOrRef{Proposal{PreSharedKey{reinit}}}},
       "resumption PSK of a reinit or branch"},
      {"two context extension proposals",
       {ProposalOrRef{Proposal{GroupContextExtensions{}}}, ProposalOrRef{Proposal{GroupContextExtensions{}}}},
       "two group context extensions proposals"},
      {"a reinitialisation", {ProposalOrRef{Proposal{ReInit{Bytes(16, 1), 1, 1, {}}}}}, "reinitialisation is not supported"},
      {"an external init", {ProposalOrRef{Proposal{ExternalInit{Bytes(32, 2)}}}}, "external init in a member's commit"},
  };
  for (const auto& c : cases) {
    Commit forged;
    forged.proposals = c.list;
    forged.path = alice.path([](UpdatePath&) {});
    expect_refused(t.c, alice.commit(forged), c.error, c.name);
  }

  // An Update whose signature does not hold is refused as it arrives.
  LeafNode tampered = bob_update();
  tampered.signature[0] ^= 1;
  expect_refused(t.c, bob.proposal(Proposal{Update{tampered}}), "update leaf signature is invalid", "bad signature");
}

// One insider cannot fork a member out of the group: the member that a
// commit removes checks it as every other member does, as far as it can
// without the commit's secrets, and a commit the others refuse leaves it
// where it was.
TEST(MemberChecks, RemovedMemberRefusesWhatTheOthersRefuse) {
  Trio t;
  const LeafIndex carol = t.c.group->own_leaf();
  GroupTree without_carol = t.a.group->tree();
  without_carol.remove_leaf(carol);
  struct Case {
    const char* name;
    std::function<void(UpdatePath&)> change;
    bool with_path;
    const char* error;
  };
  const Case cases[] = {
      {"no path", [](UpdatePath&) {}, false, "commit lacks a required path"},
      {"a small-order parent key", [](UpdatePath& p) { p.nodes[0].encryption_key = Bytes(32, 0); }, true,
       "update path node key is not a usable X25519 public key"},
      {"a parent key the leaf's parent hash does not cover",
       [](UpdatePath& p) { p.nodes[0].encryption_key = hpke::generate_key_pair().public_key; }, true,
       "update path parent hash mismatch"},
      {"a ciphertext missing", [](UpdatePath& p) { p.nodes.back().encrypted_path_secret.pop_back(); }, true,
       "update path ciphertext count mismatch"},
      {"another identity", [](UpdatePath& p) { p.leaf_node.credential.identity = to_bytes("mallory"); }, true,
       "new leaf changes the member's identity"},
  };
  Impostor alice(*t.a.group, t.a.store, t.a.signer);
  for (const auto& c : cases) {
    Commit forged;
    forged.proposals.push_back(ProposalOrRef{Proposal{Remove{carol.value}}});
    if (c.with_path) forged.path = alice.path(c.change, without_carol);
    Bytes wire = alice.commit(forged);
    expect_refused(t.b, wire, c.error, c.name);
    expect_refused(t.c, wire, c.error, c.name);
    EXPECT_EQ(t.c.group->status(), GroupStatus::kOperational) << c.name;
  }

  // A genuine removal (by Bob, whose ratchet the forgeries did not use)
  // still reaches both; merged, it leaves Carol out.
  auto removal = t.b.group->remove_members({carol.value});
  ASSERT_TRUE(removal.ok()) << removal.error().message;
  ASSERT_TRUE(t.b.group->merge_pending_commit().ok());
  t.a.apply_commit(removal->commit);
  t.c.apply_commit(removal->commit);
  EXPECT_EQ(t.c.group->status(), GroupStatus::kInactive);
  expect_agreement({&t.a, &t.b});
}

// Members' proposals wait for commits that may name them, but no more than
// the epoch's bound in count and in bytes; the next epoch starts empty.
TEST(MemberChecks, ProposalQueueIsBoundedPerEpoch) {
  Trio t;
  Impostor bob(*t.b.group, t.b.store, t.b.signer);
  auto propose = [&](Proposal p, uint32_t n) {
    FramedContent fc;
    fc.content = std::move(p);
    // Distinct authenticated data make distinct proposals of one content.
    fc.authenticated_data = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    return t.a.process(bob.send(std::move(fc)));
  };
  uint32_t n = 0;
  for (; n < kMaxQueuedProposals; ++n) {
    auto r = propose(Proposal{Remove{2}}, n);
    ASSERT_TRUE(r.ok()) << n << ": " << r.error().message;
  }
  auto over = propose(Proposal{Remove{2}}, n++);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, kProposalQueueFull);
  // Full in count, the queue rules out a proposal by its content type alone,
  // before it is opened: a damaged one gets the same answer.
  {
    FramedContent fc;
    fc.content = Proposal{Remove{2}};
    Bytes damaged = bob.send(std::move(fc));
    damaged.back() ^= 0x01;
    auto refused = t.a.process(damaged);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kProposalQueueFull);
  }

  // The memory: key packages of 256 KiB each, in a new epoch; each holds
  // its 256 KiB twice, decoded and as its stored record.
  auto commit = t.c.group->commit({}, true, false);
  ASSERT_TRUE(commit.ok()) << commit.error().message;
  ASSERT_TRUE(t.c.group->merge_pending_commit().ok());
  t.a.apply_commit(commit->commit);
  t.b.apply_commit(commit->commit);
  Impostor bob2(*t.b.group, t.b.store, t.b.signer);
  KeyPackage big = key_package_with(SignatureKeyPair::generate(), [](KeyPackage& k) {
    k.leaf_node.extensions = {Extension{extension_type::kApplicationId, Bytes(256 * 1024, 0x61)}};
  });
  size_t accepted = 0;
  for (;; ++accepted) {
    FramedContent fc;
    fc.content = Proposal{Add{big}};
    fc.authenticated_data = {uint8_t(accepted)};
    auto r = t.a.process(bob2.send(std::move(fc)));
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, kProposalQueueFull);
      break;
    }
    ASSERT_LT(accepted, 64u);
  }
  EXPECT_EQ(accepted, kMaxQueuedProposalBytes / (2 * 256 * 1024) - 1);
}

// Every GroupInfo, key schedule and signature of a group holds its
// GroupContext. At its bound in bytes the group commits and invites as
// before; one byte past it, no member makes such a commit and none takes
// one in.
TEST(MemberChecks, GroupContextIsBoundedInBytes) {
  Trio t;
  const GroupContext now = t.a.group->context();
  auto made = t.a.group->commit(
      {Proposal{GroupContextExtensions{{external_senders_filling(now, kMaxGroupContextBytes + 1)}}}});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, kGroupContextTooLong);

  auto gce = t.a.group->commit({Proposal{GroupContextExtensions{{external_senders_filling(now, kMaxGroupContextBytes)}}}});
  ASSERT_TRUE(gce.ok()) << gce.error().message;
  ASSERT_TRUE(t.a.group->merge_pending_commit().ok());
  t.b.apply_commit(gce->commit);
  t.c.apply_commit(gce->commit);
  EXPECT_EQ(encoded_size(t.a.group->context()), kMaxGroupContextBytes);
  Client d("dave");
  auto add = t.b.group->add_members({d.key_package.key_package});
  ASSERT_TRUE(add.ok()) << add.error().message;
  ASSERT_TRUE(t.b.group->merge_pending_commit().ok());
  t.a.apply_commit(add->commit);
  t.c.apply_commit(add->commit);
  d.join(*add->welcome);
  expect_agreement({&t.a, &t.b, &t.c, &d});

  Impostor alice(*t.a.group, t.a.store, t.a.signer);
  Commit forged;
  forged.proposals = {ProposalOrRef{Proposal{
      GroupContextExtensions{{external_senders_filling(t.a.group->context(), kMaxGroupContextBytes + 1)}}}}};
  forged.path = alice.path([](UpdatePath&) {});
  const Bytes wire = alice.commit(forged);
  for (Client* x : {&t.b, &t.c, &d}) expect_refused(*x, wire, std::string(kGroupContextTooLong), "one byte past");
}

// New GroupContext extensions bind the members after the commit: the ones
// it adds included, the ones it removes not.
TEST(MemberChecks, ContextExtensionsAreMeasuredAfterTheCommit) {
  auto leaf_listing = [](std::vector<uint16_t> extensions) {
    auto b = build_key_package(SignatureKeyPair::generate(), Credential::basic(to_bytes("m")), wall_clock_now());
    EXPECT_TRUE(b.ok());
    LeafNode l = b->key_package.leaf_node;
    l.capabilities.extensions = std::move(extensions);
    return l;
  };
  auto kp_listing = [](std::vector<uint16_t> extensions) {
    return key_package_with(SignatureKeyPair::generate(),
                            [&](KeyPackage& k) { k.leaf_node.capabilities.extensions = extensions; });
  };
  const Proposal needs_0b0b{GroupContextExtensions{{require({{0x0B0B}, {}, {}})}}};
  struct Case {
    const char* name;
    std::vector<Proposal> with;
    const char* error;
  };
  const Case cases[] = {
      {"alone, while leaf 1 lacks it", {}, "leaf 1: leaf lacks a required extension"},
      {"with the removal of leaf 1", {Proposal{Remove{1}}}, nullptr},
      {"with an Add that lacks it", {Proposal{Remove{1}}, Proposal{Add{kp_listing({})}}},
       "add: leaf lacks a required extension"},
      {"with an Add that has it", {Proposal{Remove{1}}, Proposal{Add{kp_listing({0x0B0B})}}}, nullptr},
  };
  for (const auto& c : cases) {
    EpochState next;
    next.context.group_id = to_bytes("group");
    next.tree.add_leaf(leaf_listing({0x0B0B}));
    next.tree.add_leaf(leaf_listing({}));
    next.tree.add_leaf(leaf_listing({0x0B0B}));
    next.own_leaf = LeafIndex(0);
    std::vector<ResolvedProposal> proposals = {{&needs_0b0b, SenderMember{0}}};
    for (const auto& p : c.with) proposals.push_back({&p, SenderMember{0}});
    KeyValueStore store;
    std::map<Bytes, SecretBytes, BytesLess> no_updates;
    PastResumptionPsks no_psks;
    auto r = apply_proposals(next, proposals, LeafIndex(0),
                             ProposalEnvironment{store, LeafPolicy{wall_clock_now()}, no_updates, no_psks});
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quendrel::mls::test
