// When a received message spends its sender's key: only once it has passed
// every check. A forgery, or a message refused for what it says, leaves the
// sender's ratchets as they were; a commit spends its key when it merges.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mls/group/group.h"
#include "mls/limits.h"
#include "mls/secret_tree/secret_tree.h"
#include "mls/forgery.h"
#include "mls/group_test_fixture.h"

namespace quendrel::mls::test {
namespace {

std::string key_hex(const Result<KeyAndNonce>& k) { return k.ok() ? to_hex(k->key.view()) : k.error().message; }

// Finding a key changes nothing in the tree, whatever the answer: from a
// leaf that has no ratchets yet, from one that has, ahead of its ratchet,
// among the keys it keeps, or refused.
TEST(KeySpending, PeekLeavesTheTreeAsItWas) {
  struct Case {
    const char* name;
    uint32_t leaf;
    RatchetType type;
    uint32_t generation;
    std::string error;  // empty when a key is found
  };
  const Case cases[] = {
      {"leaf without ratchets", 5, RatchetType::kApplication, 0, ""},
      {"leaf without ratchets, far ahead", 6, RatchetType::kHandshake, 1000, ""},
      {"ahead of the ratchet", 1, RatchetType::kApplication, 40, ""},
      {"a kept key", 1, RatchetType::kApplication, 8, ""},
      {"used", 1, RatchetType::kApplication, 10, "generation 10 is too old for the sender ratchet or already used"},
      {"beyond the forward distance", 1, RatchetType::kApplication, 1012,
       "generation 1012 is beyond the sender ratchet's forward distance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretTree tree(Bytes(32, 0x5A), 8);
    ASSERT_TRUE(tree.application_key_for(LeafIndex(1), 10).ok());  // keeps 5..9
    const Bytes before = tree.encode();
    auto k = tree.peek_key(LeafIndex(c.leaf), c.type, c.generation);
    ASSERT_EQ(k.ok(), c.error.empty());
    if (!k.ok()) {
      EXPECT_EQ(k.error().message, c.error);
    }
    EXPECT_EQ(tree.encode(), before);
  }
}

// A key found, then others used, then the first one spent: the tree ends as
// if the keys had been asked for in the order they were spent.
TEST(KeySpending, SpendingAfterOtherKeysWereUsed) {
  struct Use {
    uint32_t leaf;
    uint32_t generation;
  };
  struct Case {
    const char* name;
    Use peeked;
    std::vector<Use> between;
  };
  const Case cases[] = {
      {"a generation behind one used since", {1, 5}, {{1, 7}}},
      {"a generation ahead of one used since", {1, 7}, {{1, 5}}},
      {"the same generation used since", {1, 5}, {{1, 5}}},
      {"a generation passed over further than the tolerance since", {1, 2}, {{1, 20}}},
      {"a leaf whose node another leaf's start split", {3, 4}, {{2, 0}}},
      {"a leaf started since", {3, 4}, {{3, 1}}},
  };
  const Bytes secret(32, 0x33);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecretTree tree(secret, 4), reference(secret, 4);
    auto k = tree.peek_key(LeafIndex(c.peeked.leaf), RatchetType::kApplication, c.peeked.generation);
    ASSERT_TRUE(k.ok()) << k.error().message;
    for (const Use& u : c.between) {
      ASSERT_TRUE(tree.application_key_for(LeafIndex(u.leaf), u.generation).ok());
      ASSERT_TRUE(reference.application_key_for(LeafIndex(u.leaf), u.generation).ok());
    }
    tree.mark_used(std::move(k).value());
    (void)reference.application_key_for(LeafIndex(c.peeked.leaf), c.peeked.generation);
    EXPECT_EQ(tree.encode(), reference.encode());
  }
}

Bytes with_broken_tag(const Bytes& msg) {
  Bytes out = msg;
  out.back() ^= 0x01;  // the content ciphertext ends the message
  return out;
}

Bytes stored_message_secrets(const Client& c) {
  return c.store->get(record_key(record::kMessageSecrets, c.group->group_id())).value_or(Bytes{});
}

// Messages in Bob's name that Alice opens with Bob's keys and then refuses,
// each at another check. None spends a key: Bob's genuine messages of both
// ratchets, from generation 0 on, still open, and Alice's stored secret tree
// is as it was.
TEST(KeySpending, RefusedMessagesSpendNoKey) {
  struct Case {
    const char* name;
    std::function<Bytes(Trio&)> forge;
    std::string error;
  };
  auto application = [](Impostor& as_bob) {
    FramedContent fc;
    fc.content = ApplicationData{to_bytes("forged")};
    return as_bob.send(std::move(fc));
  };
  const Case cases[] = {
      {"broken tag, application generation 1000",
       [&](Trio& t) {
         Impostor bob(*t.b.group, t.b.store, t.b.signer);
         bob.skip(RatchetType::kApplication, 1000);
         return with_broken_tag(application(bob));
       },
       "content: authentication failed"},
      {"broken tag, handshake generation 1000",
       [](Trio& t) {
         Impostor bob(*t.b.group, t.b.store, t.b.signer);
         bob.skip(RatchetType::kHandshake, 1000);
         return with_broken_tag(bob.proposal(Proposal{Remove{2}}));
       },
       "content: authentication failed"},
      {"signed with another key",
       [&](Trio& t) {
         SignatureKeyPair other = SignatureKeyPair::generate();
         Impostor bob(*t.b.group, t.b.store, other);
         return application(bob);
       },
       "signature verification failed"},
      {"proposal refused once opened",
       [](Trio& t) {
         Impostor bob(*t.b.group, t.b.store, t.b.signer);
         return bob.proposal(Proposal{ReInit{Bytes(16, 1), 1, 1, {}}});
       },
       "reinitialisation is not supported"},
      {"commit refused once opened",
       [](Trio& t) {
         Impostor bob(*t.b.group, t.b.store, t.b.signer);
         Commit c;
         c.proposals.push_back(ProposalOrRef{Proposal{Remove{2}}});
         return bob.commit(std::move(c));
       },
       "commit lacks a required path"},
  };
  // A lambda, so that a failed assertion ends its row only.
  auto row = [](const Case& c) {
    Trio t;
    Bytes forged = c.forge(t);
    const Bytes before = stored_message_secrets(t.a);
    auto refused = t.a.process(forged);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, c.error);
    EXPECT_EQ(stored_message_secrets(t.a), before);

    std::vector<Bytes> genuine;
    for (const char* text : {"zero", "one"}) genuine.push_back(t.b.group->protect_application(to_bytes(text)).value());
    for (uint32_t leaf : {0u, 2u}) genuine.push_back(t.b.group->propose_remove(leaf).value());
    for (const Bytes& m : genuine) {
      auto r = t.a.process(m);
      EXPECT_TRUE(r.ok()) << r.error().message;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row(c);
  }
}

// A commit that removes this member leaves the group at its last epoch, so
// the key that opened the commit is spent when it merges, as any other
// message's is once taken.
TEST(KeySpending, RemovingCommitSpendsItsKeyAtTheMerge) {
  Trio t;
  auto removal = t.b.group->remove_members({t.c.group->own_leaf().value});
  ASSERT_TRUE(removal.ok()) << removal.error().message;
  auto p = t.c.process(removal->commit);
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_TRUE(p->staged_commit && p->staged_commit->removes_self());
  // Held, the commit has spent nothing yet.
  auto held = SecretTree::decode(stored_message_secrets(t.c));
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(held->handshake_key_for(t.b.group->own_leaf(), 0).ok());

  ASSERT_TRUE(t.c.group->merge_staged_commit(std::move(*p->staged_commit)).ok());
  EXPECT_EQ(t.c.group->status(), GroupStatus::kInactive);
  auto merged = SecretTree::decode(stored_message_secrets(t.c));
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(key_hex(merged->handshake_key_for(t.b.group->own_leaf(), 0)),
            "generation 0 is too old for the sender ratchet or already used");
}

}  // namespace
}  // namespace quendrel::mls::test
