/*
 * Runs tree validation against cipher-suite-1 JSON vectors. Each tree is decoded into a GroupTree,
 * its per-node tree hashes and resolutions are compared, and validate_tree must accept it under
 * the vector's group id. The largest vector tree is then tampered with in six ways, each failing
 * with a known message prefix, and checking it under a changed group id must fail on a leaf
 * signature. Random single-bit corruption must be refused at some stage without a crash. A 64-leaf
 * tree checks that repeated keys are found by their whole value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "mls/messages/ratchet_tree.h"
#include "mls/tls/codec.h"
#include "mls/tree/group_tree.h"
#include "mls/tree/parent_hash.h"
#include "mls/tree/tree_validation.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

// Only cipher suite 1 cases are kept; all others are skipped.
std::vector<nlohmann::json> suite_one_cases() {
  auto all = nlohmann::json::parse(quendrel::testing::read_testdata("mls/tree-validation.json"));
  std::vector<nlohmann::json> out;
  for (const auto& c : all) {
    if (c["cipher_suite"].get<int>() == 1) out.push_back(c);
  }
  return out;
}

GroupTree load(const nlohmann::json& c) {
  auto wire = tls::deserialize<RatchetTree>(hex(c["tree"]));
  EXPECT_TRUE(wire.ok()) << wire.error().message;
  auto tree = GroupTree::from_wire(*wire);
  EXPECT_TRUE(tree.ok()) << tree.error().message;
  return std::move(tree).value();
}

TEST(TreeValidation, OfficialVectors) {
  auto cases = suite_one_cases();
  ASSERT_FALSE(cases.empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    GroupTree tree = load(c);
    ASSERT_EQ(tree.node_count(), c["tree_hashes"].size());
    for (uint32_t x = 0; x < tree.node_count(); ++x) {
      EXPECT_EQ(to_bytes(tree.tree_hash(NodeIndex(x))), hex(c["tree_hashes"][x])) << "node " << x;
      std::vector<uint32_t> got;
      for (NodeIndex r : tree.resolution(NodeIndex(x))) got.push_back(r.value);
      EXPECT_EQ(got, c["resolutions"][x].get<std::vector<uint32_t>>()) << "node " << x;
    }
    Status ok = validate_tree(tree, hex(c["group_id"]));
    EXPECT_TRUE(ok.ok()) << ok.error().message;
  }
}

// The largest vector tree with a non-blank parent, for tampering.
GroupTree tamper_base(Bytes& group_id) {
  // Picks the case with the most nodes; the strict comparison keeps the earliest case on ties.
  auto cases = suite_one_cases();
  const nlohmann::json* best = nullptr;
  size_t best_nodes = 0;
  for (const auto& c : cases) {
    GroupTree t = load(c);
    if (t.node_count() > best_nodes) {
      best_nodes = t.node_count();
      best = &c;
    }
  }
  // best points into cases, which lives until the function returns. Each t is dropped, so the
  // chosen tree is loaded again.
  group_id = hex((*best)["group_id"]);
  return load(*best);
}

TEST(TreeValidation, RefusesTamperedTrees) {
  Bytes group_id;
  const GroupTree base = tamper_base(group_id);
  ASSERT_TRUE(validate_tree(base, group_id).ok());

  std::optional<NodeIndex> some_parent;
  // Parents sit at odd indices, so stepping by 2 from 1 visits only parents. The first non-blank
  // one becomes the tamper target.
  for (uint32_t i = 1; i < base.node_count(); i += 2) {
    if (!base.is_blank(NodeIndex(i))) {
      some_parent = NodeIndex(i);
      break;
    }
  }
  ASSERT_TRUE(some_parent.has_value());
  std::vector<LeafIndex> members = base.occupied_leaves();
  ASSERT_GE(members.size(), 2u);
  LeafIndex a = members[0], b = members[1];

  struct Case {
    const char* name;
    std::function<void(GroupTree&)> tamper;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"parent key changed",
       [&](GroupTree& t) {
         // Each tamper copies a node, edits the copy and stores it back. base is then checked
         // afterward to still validate.
         ParentNode p = *t.parent_node(*some_parent);
         p.encryption_key[0] ^= 1;
         t.set_parent(*some_parent, p);
       },
       "parent hash mismatch at node "},
      {"leaf identity changed",
       [&](GroupTree& t) {
         LeafNode l = *t.leaf(a);
         // A longer identity changes the leaf's signed contents, so its signature no longer
         // matches.
         l.credential.identity.push_back('x');
         t.set_leaf(a, l);
       },
       "bad leaf node signature at leaf "},
      {"encryption key reused",
       [&](GroupTree& t) {
         LeafNode l = *t.leaf(b);
         l.encryption_key = t.leaf(a)->encryption_key;
         t.set_leaf(b, l);
       },
       "duplicate encryption key at node "},
      {"signature key reused",
       [&](GroupTree& t) {
         LeafNode l = *t.leaf(b);
         l.signature_key = t.leaf(a)->signature_key;
         t.set_leaf(b, l);
       },
       "duplicate signature key at leaf "},
      {"unmerged leaf that is blank",
       [&](GroupTree& t) {
         ParentNode p = *t.parent_node(*some_parent);
         // blank_leaf starts at leaf_count, an index outside the tree. The loop replaces it with
         // the last blank leaf under the parent if there is one, and either value is an invalid
         // unmerged leaf.
         uint32_t blank_leaf = t.leaf_count();
         for (uint32_t l = 0; l < t.leaf_count(); ++l) {
           if (!t.leaf(LeafIndex(l)) && in_subtree(NodeIndex(LeafIndex(l)), *some_parent)) blank_leaf = l;
         }
         p.unmerged_leaves = {blank_leaf};
         t.set_parent(*some_parent, p);
       },
       "bad unmerged leaf "},
      {"unmerged leaves unsorted",
       [&](GroupTree& t) {
         ParentNode p = *t.parent_node(*some_parent);
         // Descending entries must be reported as out of order.
         p.unmerged_leaves = {3, 1};
         t.set_parent(*some_parent, p);
       },
       "unmerged leaves out of order at node "},
  };
  for (const auto& c : cases) {
    GroupTree t = base;
    c.tamper(t);
    Status s = validate_tree(t, group_id);
    ASSERT_FALSE(s.ok()) << c.name;
    // rfind(prefix, 0) == 0 holds only when the message starts with the prefix; the rest names the
    // node or leaf.
    EXPECT_EQ(s.error().message.rfind(c.error_prefix, 0), 0u) << c.name << ": " << s.error().message;
  }
  EXPECT_TRUE(validate_tree(base, group_id).ok()) << "copies share nodes but never change them";
}

TEST(TreeValidation, LeafSignaturesBindTheGroup) {
  Bytes group_id;
  const GroupTree base = tamper_base(group_id);
  bool any_bound = false;
  // At least one leaf must have a source other than kKeyPackage. The test expects such leaves to
  // sign the group id, so changing the id breaks their signatures.
  for (LeafIndex l : base.occupied_leaves()) any_bound |= base.leaf(l)->source != LeafNodeSource::kKeyPackage;
  ASSERT_TRUE(any_bound);
  Bytes other = group_id;
  other[0] ^= 1;
  Status s = validate_tree(base, other);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message.rfind("bad leaf node signature at leaf ", 0), 0u) << s.error().message;
}

}  // namespace
}  // namespace quendrel::mls

namespace quendrel::mls {
namespace {

// Corrupted trees may be refused anywhere (decoding, shape, validation) but
// must never take the process down: indices from the wire reach tree
// arithmetic that treats out-of-range values as fatal.
TEST(TreeValidation, CorruptedTreesAreRefusedWithoutCrashing) {
  auto cases = suite_one_cases();
  ASSERT_FALSE(cases.empty());
  const Bytes original = hex(cases.back()["tree"]);
  const Bytes group_id = hex(cases.back()["group_id"]);
  // A fixed-seed linear congruential generator makes every run flip the same bits; the shift drops
  // the weakest low bits.
  uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = original;
    size_t at = next() % damaged.size();
    // Each round flips exactly one bit at one byte position of a fresh copy.
    damaged[at] ^= static_cast<uint8_t>(1u << (next() % 8));
    auto wire = tls::deserialize<RatchetTree>(damaged);
    if (!wire.ok()) {
      ++refused;
      continue;
    }
    auto tree = GroupTree::from_wire(std::move(*wire));
    if (!tree.ok()) {
      ++refused;
      continue;
    }
    (void)tree->root_hash();
    // A round counts once, at whichever stage first refuses it.
    if (!validate_tree(*tree, group_id).ok()) ++refused;
  }
  // Every flipped bit lands in something signed, hashed or structural.
  EXPECT_EQ(refused, 300);
}

}  // namespace
}  // namespace quendrel::mls

namespace quendrel::mls {
namespace {

// Keys are compared whole: keys that share all but their last byte are
// distinct, and a repeat is found wherever it lies among many keys of one
// prefix (a pattern a hash of the first bytes would pile into one bucket).
TEST(TreeValidation, RepeatedKeysAreFoundByTheirWholeValue) {
  // All keys share 30 bytes of 0x42 and differ only in their last two bytes, which hold i
  // big-endian.
  auto key = [](uint32_t i) {
    Bytes k(32, 0x42);
    k[30] = static_cast<uint8_t>(i >> 8);
    k[31] = static_cast<uint8_t>(i);
    return k;
  };
  struct Case {
    const char* name;
    uint32_t repeat_encryption_of;  // leaf whose encryption key the last leaf takes, or none
    uint32_t repeat_signature_of;
    const char* error;
  };
  // With 64 leaves the last leaf is leaf 63 at node 2*63 = 126, which the expected messages name.
  constexpr uint32_t kLeaves = 64, kNone = UINT32_MAX;
  const Case cases[] = {
      {"all distinct", kNone, kNone, ""},
      {"encryption key of the first leaf", 0, kNone, "duplicate encryption key at node 126"},
      {"signature key of a middle leaf", kNone, 31, "duplicate signature key at leaf 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupTree tree;
    for (uint32_t i = 0; i < kLeaves; ++i) {
      LeafNode leaf;
      // Leaf i takes keys 2i and 2i+1, so encryption and signature keys never coincide unless a
      // case forces it.
      leaf.encryption_key = key(2 * i);
      leaf.signature_key = key(2 * i + 1);
      if (i == kLeaves - 1 && c.repeat_encryption_of != kNone) leaf.encryption_key = key(2 * c.repeat_encryption_of);
      if (i == kLeaves - 1 && c.repeat_signature_of != kNone) {
        leaf.signature_key = key(2 * c.repeat_signature_of + 1);
      }
      tree.add_leaf(std::move(leaf));
    }
    Status s = check_tree_shape(tree);
    // The case with no expected message must pass; the others must fail with exactly that message.
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << s.error().message;
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace quendrel::mls
