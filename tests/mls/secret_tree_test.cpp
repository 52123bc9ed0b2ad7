/*
 * Tests the secret tree, which derives for each leaf a handshake ratchet and an application
 * ratchet of keys and nonces by generation. A sender steps a ratchet with the next_* calls, while
 * a receiver asks for a given generation with the *_key_for calls. The tests compare both against
 * a vector file and against each other, walk the receiver's window of skipped and used
 * generations, and refuse senders outside the tree. They also check that encode and decode carry
 * ratchet state across storage. Local helpers u32, vec and stored_leaf build stored trees byte by
 * byte, so that extreme or damaged states can be fed to decode.
 */
#include "mls/secret_tree/secret_tree.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mls/limits.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

TEST(SecretTree, OfficialVectors) {
  auto cases = nlohmann::json::parse(quendrel::testing::read_testdata("mls/secret-tree.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // The tree's width is the number of per-leaf generation lists in the case.
    auto n = static_cast<uint32_t>(c["leaves"].size());
    SCOPED_TRACE(n);
    SecretTree tree(hex(c["encryption_secret"]), n);
    for (uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : c["leaves"][leaf]) {
        uint32_t gen = g["generation"];
        // Both ratchets of a leaf are asked for the same generation, so each entry checks four
        // values.
        auto hs = tree.handshake_key_for(LeafIndex(leaf), gen);
        auto app = tree.application_key_for(LeafIndex(leaf), gen);
        ASSERT_TRUE(hs.ok() && app.ok()) << leaf << "/" << gen;
        EXPECT_EQ(hs->generation, gen);
        EXPECT_EQ(to_hex(hs->key.view()), g["handshake_key"]);
        EXPECT_EQ(to_hex(hs->nonce.view()), g["handshake_nonce"]);
        EXPECT_EQ(to_hex(app->key.view()), g["application_key"]);
        EXPECT_EQ(to_hex(app->nonce.view()), g["application_nonce"]);
      }
    }
  }
}

std::string key_hex(const Result<KeyAndNonce>& k) {
  // A failed lookup yields its error text, so comparing two lookups also shows a mismatch when
  // only one side fails.
  return k.ok() ? to_hex(k->key.view()) : k.error().message;
}

// A sender's own ratchet and a receiver's copy of it yield the same keys.
TEST(SecretTree, SenderAndReceiverAgree) {
  Bytes secret(32, 0x42);
  // Two trees from one secret: the sender steps leaf 2 with next_application_key, while the
  // receiver looks up each generation directly.
  SecretTree sender(secret, 4), receiver(secret, 4);
  for (uint32_t g = 0; g < 3; ++g) {
    auto sent = sender.next_application_key(LeafIndex(2));
    ASSERT_TRUE(sent.ok());
    // Generations start at 0 and rise by one per call.
    EXPECT_EQ(sent->generation, g);
    EXPECT_EQ(key_hex(sent), key_hex(receiver.application_key_for(LeafIndex(2), g)));
  }
  // The two ratchets of a leaf are independent.
  auto hs = sender.next_handshake_key(LeafIndex(2));
  ASSERT_TRUE(hs.ok());
  EXPECT_EQ(hs->generation, 0u);
  EXPECT_EQ(key_hex(hs), key_hex(receiver.handshake_key_for(LeafIndex(2), 0)));
}

TEST(SecretTree, ReceiveWindow) {
  Bytes secret(32, 0x17);
  // The keys come from a separate reference tree, so keys[g] is the key for generation g without
  // disturbing the receiver's window.
  SecretTree reference(secret, 2);
  std::vector<std::string> keys;
  for (int g = 0; g <= 1012; ++g)
    keys.push_back(key_hex(reference.next_application_key(LeafIndex(1))));

  // Each step is one request to a single receiver, in order; limits 5 / 1000.
  struct Step {
    uint32_t generation;
    bool ok;
    std::string error;
  };
  // Traced with tolerance 5 and forward distance 1000: after 3, generations 0 to 2 are skipped and
  // kept, so 0 succeeds once and then, like 3, counts as used. At 9 the kept range becomes 4 to 8,
  // so 1 falls out. The next unseen generation is then 10, which makes 1010 the farthest reachable
  // and refuses 1011. With 1010 newest, only 1005 to 1009 stay kept, so 5 and 1004 fail while 1005
  // succeeds.
  const Step steps[] = {
      {3, true, ""},
      {0, true, ""},  // skipped over, still within the window
      {0, false, "generation 0 is too old for the sender ratchet or already used"},
      {3, false, "generation 3 is too old for the sender ratchet or already used"},
      {9, true, ""},  // newest is now 9: generations 4..8 stay usable
      {1, false, "generation 1 is too old for the sender ratchet or already used"},
      {4, true, ""},
      {8, true, ""},
      {1011, false, "generation 1011 is beyond the sender ratchet's forward distance"},
      {1010, true, ""},  // exactly the forward distance from generation 10
      {5, false, "generation 5 is too old for the sender ratchet or already used"},
      {1005, true, ""},
      {1004, false, "generation 1004 is too old for the sender ratchet or already used"},
  };
  // The receiver shares the reference's secret, so its keys must match keys[].
  SecretTree receiver(secret, 2);
  for (const auto& s : steps) {
    auto k = receiver.application_key_for(LeafIndex(1), s.generation);
    // ASSERT stops at the first mismatch because every later step depends on the window that step
    // left behind.
    ASSERT_EQ(k.ok(), s.ok) << s.generation;
    if (s.ok) {
      EXPECT_EQ(key_hex(k), keys[s.generation]) << s.generation;
    } else {
      EXPECT_EQ(k.error().message, s.error);
    }
  }
}

TEST(SecretTree, SenderOutsideTheTreeIsRefused) {
  SecretTree tree(Bytes(32, 1), 4);
  // A four-leaf tree holds leaves 0 to 3, so 4 is the first index outside it; the sending side
  // refuses index 7 as well.
  auto k = tree.application_key_for(LeafIndex(4), 0);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message, "sender leaf 4 is outside the tree");
  EXPECT_FALSE(tree.next_handshake_key(LeafIndex(7)).ok());
}

TEST(SecretTree, StoredTreeContinuesWhereItStopped) {
  Bytes secret(32, 9);
  // Limits other than 5 and 1000 show that decode restores the stored limits.
  SecretTree live(secret, 8, RatchetLimits{2, 50});
  ASSERT_TRUE(live.application_key_for(LeafIndex(5), 4).ok());  // leaves 2 and 3 skipped
  ASSERT_TRUE(live.next_handshake_key(LeafIndex(0)).ok());
  auto restored = SecretTree::decode(live.encode());
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  // Decoding and then encoding gives back the same bytes.
  EXPECT_EQ(restored->encode(), live.encode());
  EXPECT_EQ(restored->limits().out_of_order_tolerance, 2u);
  EXPECT_EQ(restored->limits().maximum_forward_distance, 50u);
  for (auto* t : {&live, &*restored}) {
    // With generation 4 newest and a tolerance of 2, only generations 2 and 3 stay kept, so both
    // trees refuse generation 1.
    EXPECT_FALSE(t->application_key_for(LeafIndex(5), 1).ok());
  }
  // After the round trip, both trees yield the same kept generation 3, the same next handshake key
  // and the same first key of the untouched leaf 6.
  EXPECT_EQ(key_hex(live.application_key_for(LeafIndex(5), 3)),
            key_hex(restored->application_key_for(LeafIndex(5), 3)));
  EXPECT_EQ(key_hex(live.next_handshake_key(LeafIndex(0))),
            key_hex(restored->next_handshake_key(LeafIndex(0))));
  EXPECT_EQ(key_hex(live.application_key_for(LeafIndex(6), 0)),
            key_hex(restored->application_key_for(LeafIndex(6), 0)));
}

Bytes u32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A vector with its length prefix (bodies here stay below 16,384 bytes).
Bytes vec(const Bytes& body) {
  // Lengths below 64 take one byte; longer ones take two bytes with 0x40 in the top bits, so a
  // 70-byte body gets the prefix 0x40 0x46.
  Bytes out = body.size() < 64 ? Bytes{uint8_t(body.size())}
                               : Bytes{uint8_t(0x40 | body.size() >> 8), uint8_t(body.size())};
  append(out, body);
  return out;
}

// A stored tree of one leaf whose ratchets stand at `next` with no skipped keys.
Bytes stored_leaf(uint64_t next, size_t secret_len) {
  // A ratchet is its next generation as a 64-bit big-endian number, then a one-byte secret length,
  // the secret, and an empty count of skipped keys.
  Bytes ratchet = concat({u32(uint32_t(next >> 32)), u32(uint32_t(next))});
  ratchet.push_back(uint8_t(secret_len));
  append(ratchet, Bytes(secret_len, 0x33));
  ratchet.push_back(0);  // no skipped keys
  // The leaf entry is index 0 followed by two identical ratchets.
  Bytes leaf_entry = concat({u32(0), ratchet, ratchet});
  // The stored tree is a leaf count of 1, limits 5 and 1000, no node entries and one leaf entry.
  return concat({u32(1), u32(5), u32(1000), vec({}), vec(leaf_entry)});
}

TEST(SecretTree, RatchetEndsAfterTheLastGeneration) {
  // With next at 0xFFFFFFFF, the next key is the last generation a 32-bit number can name.
  auto tree = SecretTree::decode(stored_leaf(0xFFFFFFFF, 32));
  ASSERT_TRUE(tree.ok()) << tree.error().message;
  auto last = tree->next_application_key(LeafIndex(0));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->generation, 0xFFFFFFFFu);
  auto after = tree->next_application_key(LeafIndex(0));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message, "sender ratchet exhausted");
  // The spent state survives storage.
  auto again = SecretTree::decode(tree->encode());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->next_application_key(LeafIndex(0)).ok());
}

TEST(SecretTree, DamagedStoredTreesAreRefused) {
  // A node entry is a node index and a 32-byte secret; two_nodes holds the same entry twice under
  // a leaf count of two.
  Bytes node_entry = concat({u32(1), vec(Bytes(32, 1))});
  Bytes two_nodes =
      concat({u32(2), u32(5), u32(1000), vec(concat({node_entry, node_entry})), vec({})});
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  };
  Bytes truncated = stored_leaf(3, 32);
  // Dropping the last byte cuts the final ratchet short.
  truncated.pop_back();
  // Several kinds of damage share the message bad vector length, so the case name tells them apart
  // when one fails.
  const Case cases[] = {
      {"ratchet past its end", stored_leaf(0x100000001, 0), "bad vector length"},
      {"short ratchet secret", stored_leaf(3, 31), "bad vector length"},
      {"same node twice", two_nodes, "bad vector length"},
      {"no leaves", concat({u32(0), u32(5), u32(1000), Bytes{0, 0}}), "bad vector length"},
      {"more leaves than a group may have", concat({u32(kMaxGroupSize + 1), u32(5), u32(1000), Bytes{0, 0}}),
       "bad vector length"},
      {"truncated", truncated, "input ended early"},
      {"trailing byte", concat({stored_leaf(3, 32), Bytes{0}}), "bytes left over"},
  };
  for (const auto& c : cases) {
    auto r = SecretTree::decode(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  // A forged leaf count with nothing behind it allocates nothing and fails
  // cleanly when a leaf is asked for.
  auto empty = SecretTree::decode(concat({u32(kMaxGroupSize), u32(5), u32(1000), Bytes{0, 0}}));
  // A leaf count at the group maximum with empty node and leaf lists still decodes.
  ASSERT_TRUE(empty.ok());
  auto k = empty->next_application_key(LeafIndex(12345));
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message, "secret tree holds no secret for leaf 12345");
}

}  // namespace
}  // namespace quendrel::mls
