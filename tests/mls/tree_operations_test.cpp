#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/byte_writer.h"
#include "mls/crypto/suite.h"
#include "mls/group/epoch_state.h"
#include "mls/group/stored_state.h"
#include "mls/limits.h"
#include "mls/messages/proposal.h"
#include "mls/messages/ratchet_tree.h"
#include "mls/tls/codec.h"
#include "mls/tree/group_tree.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

GroupTree tree_from_hex(const std::string& h) {
  auto wire = tls::deserialize<RatchetTree>(hex(h));
  EXPECT_TRUE(wire.ok()) << wire.error().message;
  auto tree = GroupTree::from_wire(*wire);
  EXPECT_TRUE(tree.ok()) << tree.error().message;
  return std::move(tree).value();
}

LeafNode test_leaf(uint8_t tag) {
  LeafNode leaf;
  leaf.encryption_key = Bytes(32, tag);
  leaf.signature_key = Bytes(32, static_cast<uint8_t>(tag + 100));
  leaf.credential = Credential::basic(Bytes{tag});
  leaf.source = LeafNodeSource::kKeyPackage;
  return leaf;
}

ParentNode test_parent(uint8_t tag) {
  ParentNode p;
  p.encryption_key = Bytes(32, tag);
  return p;
}

TEST(TreeOperations, OfficialVectors) {
  auto cases = nlohmann::json::parse(quendrel::testing::read_testdata("mls/tree-operations.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    if (c["cipher_suite"].get<int>() != 1) continue;
    SCOPED_TRACE(c["proposal"].get<std::string>().substr(0, 16));
    GroupTree tree = tree_from_hex(c["tree_before"]);
    ASSERT_EQ(tree.root_hash(), hex(c["tree_hash_before"]));

    auto proposal = tls::deserialize<Proposal>(hex(c["proposal"]));
    ASSERT_TRUE(proposal.ok()) << proposal.error().message;
    LeafIndex sender(c["proposal_sender"].get<uint32_t>());
    if (const Add* add = std::get_if<Add>(&proposal->body)) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (const Update* update = std::get_if<Update>(&proposal->body)) {
      tree.update_leaf(sender, update->leaf_node);
    } else if (const Remove* remove = std::get_if<Remove>(&proposal->body)) {
      tree.remove_leaf(LeafIndex(remove->removed));
    } else {
      FAIL() << "unexpected proposal type";
    }

    EXPECT_EQ(tls::serialize(tree.to_wire()).value(), hex(c["tree_after"]));
    EXPECT_EQ(tree.root_hash(), hex(c["tree_hash_after"]));
    // The cached hashes must agree with a tree hashed from scratch.
    EXPECT_EQ(GroupTree::from_wire(tree.to_wire())->root_hash(), tree.root_hash());
  }
}

TEST(TreeOperations, WireFormRoundTripsAndRefusesMalformedArrays) {
  GroupTree tree;
  for (uint8_t i = 1; i <= 3; ++i) tree.add_leaf(test_leaf(i));
  EXPECT_EQ(tree.leaf_count(), 4u);
  RatchetTree wire = tree.to_wire();
  EXPECT_EQ(wire.size(), 5u) << "trailing blanks are not sent";
  auto back = GroupTree::from_wire(wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->leaf_count(), 4u);
  EXPECT_EQ(back->root_hash(), tree.root_hash());

  struct Case {
    const char* name;
    RatchetTree nodes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "ratchet tree is empty"},
      {"trailing blank", {Node{test_leaf(1)}, std::nullopt, std::nullopt}, "ratchet tree ends with a blank node"},
      {"parent at leaf slot", {Node{test_leaf(1)}, std::nullopt, Node{test_parent(2)}}, "parent node at a leaf position"},
      {"leaf at parent slot", {Node{test_leaf(1)}, Node{test_leaf(2)}}, "leaf node at a parent position"},
  };
  for (const auto& c : cases) {
    auto r = GroupTree::from_wire(c.nodes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
}

// A wire tree of `blanks` blank entries and one leaf at the end.
Bytes blank_tree_wire(size_t blanks) {
  ByteWriter w;
  tls::write_vector(w, [&] {
    w.zeros(blanks);
    w.u8(1);
    encode(w, Node{test_leaf(1)});
  });
  return w.take();
}

TEST(TreeOperations, TreeSizeIsBoundedByTheLargestGroup) {
  // The largest tree: its last entry is the leaf at node kMaxTreeNodes - 1.
  auto largest = tls::deserialize<RatchetTree>(blank_tree_wire(kMaxTreeNodes - 1));
  ASSERT_TRUE(largest.ok()) << largest.error().message;
  auto tree = GroupTree::from_wire(std::move(*largest));
  ASSERT_TRUE(tree.ok()) << tree.error().message;
  EXPECT_EQ(tree->leaf_count(), kMaxGroupSize);
  EXPECT_EQ(tree->member_count(), 1u);
  EXPECT_FALSE(tree->full());
  // The hash of a tree of blanks is the same whether cached or not.
  EXPECT_EQ(tree->root_hash(), GroupTree::from_wire(tree->to_wire())->root_hash());

  // One entry more is refused while decoding, and so is any longer list.
  for (size_t blanks : {size_t{kMaxTreeNodes}, size_t{4} * kMaxTreeNodes}) {
    auto over = tls::deserialize<RatchetTree>(blank_tree_wire(blanks));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, kTreeTooLarge);
  }
  RatchetTree built(kMaxTreeNodes + 2);
  built.back() = Node{test_leaf(1)};
  EXPECT_EQ(GroupTree::from_wire(std::move(built)).error().message, kTreeTooLarge);

  // With every leaf taken the tree cannot grow.
  RatchetTree members(kMaxTreeNodes);
  SharedNode leaf(Node{test_leaf(7)});
  for (size_t i = 0; i < members.size(); i += 2) members[i] = leaf;
  auto crowded = GroupTree::from_wire(members);
  ASSERT_TRUE(crowded.ok());
  EXPECT_TRUE(crowded->full());
  crowded->remove_leaf(LeafIndex(kMaxGroupSize - 1));
  EXPECT_FALSE(crowded->full());
}

// A tree's size as wire_size() counts it, from its nodes' own encodings.
uint64_t counted_wire_size(const GroupTree& tree) {
  uint64_t n = 4 + tree.node_count();
  for (uint32_t x = 0; x < tree.node_count(); ++x) {
    if (const Node* node = tree.node(NodeIndex(x))) n += tls::serialize(*node).value().size();
  }
  return n;
}

LeafNode leaf_with_identity(uint8_t tag, size_t length) {
  LeafNode leaf = test_leaf(tag);
  leaf.credential = Credential::basic(Bytes(length, tag));
  return leaf;
}

TEST(TreeOperations, TreeKeepsItsEncodedSizeAsItChanges) {
  GroupTree tree;
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(tree.wire_size(), counted_wire_size(tree));
    // The wire form leaves out trailing blank entries and takes the
    // shortest prefix.
    RatchetTree wire = tree.to_wire();
    Bytes encoded = tls::serialize(wire).value();
    size_t prefix = size_t{1} << (encoded[0] >> 6);
    EXPECT_EQ(tree.wire_size(), 4 + (tree.node_count() - wire.size()) + encoded.size() - prefix);
  };
  check("empty");
  for (uint8_t i = 1; i <= 5; ++i) tree.add_leaf(leaf_with_identity(i, i == 3 ? 20000 : 10 * i));
  check("five members, one with a long identity");
  tree.set_parent(NodeIndex(3), test_parent(50));
  tree.set_parent(NodeIndex(11), test_parent(51));
  check("two parents");
  tree.remove_leaf(LeafIndex(1));
  tree.add_leaf(leaf_with_identity(9, 70));
  check("a member in a hole, unmerged at the root's left child");
  tree.update_leaf(LeafIndex(2), leaf_with_identity(3, 100));
  check("an update that shortens a leaf and blanks its path");
  // A parent above blank leaves only, gone with the right half.
  tree.set_parent(NodeIndex(13), test_parent(52));
  tree.remove_leaf(LeafIndex(4));
  ASSERT_EQ(tree.leaf_count(), 4u);
  check("a removal that halves the tree");
  auto decoded = GroupTree::from_wire(tls::deserialize<RatchetTree>(tls::serialize(tree.to_wire()).value()).value());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->wire_size(), tree.wire_size()) << "sizes from the decoder";

  // Twenty members added under one parent: its unmerged leaves outgrow the
  // shortest vector prefix.
  tree = GroupTree();
  for (uint8_t i = 1; i <= 32; ++i) tree.add_leaf(leaf_with_identity(i, 8));
  for (uint32_t i = 0; i < 20; ++i) tree.remove_leaf(LeafIndex(i));
  tree.set_parent(NodeIndex(31), test_parent(53));
  for (uint8_t i = 101; i <= 120; ++i) tree.add_leaf(leaf_with_identity(i, 8));
  ASSERT_EQ(std::get<ParentNode>(tree.node(NodeIndex(31))->value).unmerged_leaves.size(), 20u);
  check("a parent with twenty unmerged leaves");
}

// Every node of this tree is one of two shared leaves, so a tree the wire
// counts at a GiB costs a few hundred KiB.
TEST(TreeOperations, TreeBeyondItsEncodedBoundIsRefused) {
  const uint32_t leaves = 16384;
  const uint64_t room = kMaxTreeBytes - 4 - (2 * leaves - 1);
  auto node_of_size = [](uint64_t size) {
    LeafNode leaf = leaf_with_identity(1, size);
    while (true) {
      uint64_t got = tls::serialize(Node{leaf}).value().size();
      if (got == size) return SharedNode(Node{leaf});
      leaf.credential.identity.resize(leaf.credential.identity.size() + size - got);
    }
  };
  const SharedNode small = node_of_size(room / leaves), large = node_of_size(room / leaves + 1);
  RatchetTree wire(2 * leaves - 1);
  for (uint32_t l = 0; l < leaves; ++l) wire[2 * l] = l < room % leaves ? large : small;
  auto at_bound = GroupTree::from_wire(wire);
  ASSERT_TRUE(at_bound.ok());
  EXPECT_EQ(at_bound->wire_size(), kMaxTreeBytes);
  EXPECT_TRUE(check_tree_size(*at_bound).ok());

  // One byte more, by a new leaf or on the wire.
  GroupTree over = *at_bound;
  over.set_leaf(LeafIndex(leaves - 1), *large->leaf());
  EXPECT_EQ(over.wire_size(), kMaxTreeBytes + 1);
  EXPECT_EQ(check_tree_size(over).error().message, kTreeTooLong);
  wire[2 * (leaves - 1)] = large;
  EXPECT_EQ(check_tree_size(GroupTree::from_wire(wire).value()).error().message, kTreeTooLong);

  // Nothing encodes it, and a restored state that holds it is refused
  // before anything else is asked of its tree.
  EXPECT_EQ(encode_group_tree(over).error().message, kTreeTooLong);
  EpochState restored;
  restored.context.cipher_suite = kCipherSuite;
  restored.context.group_id = to_bytes("group");
  restored.tree = std::move(over);
  EXPECT_EQ(check_stored_state(restored, restored.context.group_id, GroupConfig{}).error().message, kTreeTooLong);
}

TEST(TreeOperations, AddFillsHolesAndMarksUnmergedLeaves) {
  GroupTree tree;
  for (uint8_t i = 1; i <= 4; ++i) tree.add_leaf(test_leaf(i));
  // A non-blank root and left parent; the new member must be unmerged at
  // both once it takes the hole at leaf 1.
  tree.set_parent(NodeIndex(3), test_parent(50));
  tree.set_parent(NodeIndex(1), test_parent(51));
  tree.remove_leaf(LeafIndex(1));
  EXPECT_TRUE(tree.is_blank(NodeIndex(1)));
  EXPECT_TRUE(tree.is_blank(NodeIndex(3)));
  tree.set_parent(NodeIndex(3), test_parent(52));

  EXPECT_EQ(tree.add_leaf(test_leaf(9)).value, 1u);
  EXPECT_EQ(tree.parent_node(NodeIndex(3))->unmerged_leaves, std::vector<uint32_t>{1});
  EXPECT_EQ(tree.add_leaf(test_leaf(10)).value, 4u) << "a full tree doubles";
  EXPECT_EQ(tree.leaf_count(), 8u);
  EXPECT_EQ(tree.parent_node(NodeIndex(3))->unmerged_leaves, std::vector<uint32_t>{1});

  // Resolution of the root: the root's left child is blank, so its
  // resolution is that of leaves 0..3 (node 3 plus unmerged leaf 1), then
  // the right half's single member.
  std::vector<NodeIndex> res = tree.resolution(NodeIndex(7));
  std::vector<uint32_t> got;
  for (auto x : res) got.push_back(x.value);
  EXPECT_EQ(got, (std::vector<uint32_t>{3, 2, 8}));
  const LeafIndex excluded[] = {LeafIndex(1), LeafIndex(4)};
  got.clear();
  for (auto x : tree.resolution(NodeIndex(7), excluded)) got.push_back(x.value);
  EXPECT_EQ(got, (std::vector<uint32_t>{3}));
}

TEST(TreeOperations, RemoveTruncatesEmptyRightHalves) {
  GroupTree tree;
  for (uint8_t i = 1; i <= 5; ++i) tree.add_leaf(test_leaf(i));
  ASSERT_EQ(tree.leaf_count(), 8u);
  tree.remove_leaf(LeafIndex(2));
  EXPECT_EQ(tree.leaf_count(), 8u) << "leaf 4 still holds a member";
  tree.remove_leaf(LeafIndex(4));
  EXPECT_EQ(tree.leaf_count(), 4u) << "leaf 3 still holds a member";
  EXPECT_EQ(tree.member_count(), 3u);
  tree.remove_leaf(LeafIndex(3));
  EXPECT_EQ(tree.leaf_count(), 2u);
  tree.remove_leaf(LeafIndex(1));
  EXPECT_EQ(tree.leaf_count(), 1u);
  tree.remove_leaf(LeafIndex(0));
  EXPECT_EQ(tree.leaf_count(), 1u) << "an empty group keeps its one slot";
  EXPECT_EQ(tree.member_count(), 0u);
}

TEST(TreeOperations, FilteredDirectPathSkipsEmptyCopaths) {
  GroupTree tree;
  for (uint8_t i = 1; i <= 5; ++i) tree.add_leaf(test_leaf(i));
  // Leaves 0..4 of 8: for leaf 4 the copath is 10 (leaf 5, blank), 13
  // (leaves 6-7, blank), 3 (leaves 0-3).
  auto path = tree.filtered_direct_path(LeafIndex(4));
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].node.value, 7u);
  EXPECT_EQ(path[0].copath_child.value, 3u);
  auto full = tree.filtered_direct_path(LeafIndex(0));
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[2].copath_child.value, 11u);
}

}  // namespace
}  // namespace quendrel::mls
