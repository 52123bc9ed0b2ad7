/*
 * Tests index arithmetic for a binary tree laid out in an array, with leaves at even node indices
 * and parents at odd ones. JSON vectors give, for each leaf count, the node width, the root, and
 * each node's left, right, parent and sibling, with null where none exists. Hand-written cases
 * cover direct paths and copaths, left-balanced trees, the largest tree, and common ancestors and
 * subtrees. They also check that misuse ends the process with a message.
 */
#include "mls/tree/tree_math.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "support/testdata.h"

namespace quendrel::mls {
namespace {

// A JSON null becomes nullopt, so a relation the vectors leave out compares as absent.
std::optional<uint32_t> opt(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<uint32_t>();
}

TEST(TreeMath, OfficialVectors) {
  auto cases = nlohmann::json::parse(quendrel::testing::read_testdata("mls/tree-math.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    uint32_t n = c["n_leaves"];
    SCOPED_TRACE(n);
    ASSERT_EQ(node_width(n), c["n_nodes"].get<uint32_t>());
    NodeIndex r = root(n);
    EXPECT_EQ(r.value, c["root"].get<uint32_t>());
    for (uint32_t i = 0; i < node_width(n); ++i) {
      NodeIndex x(i);
      auto want_left = opt(c["left"][i]);
      auto want_right = opt(c["right"][i]);
      auto want_parent = opt(c["parent"][i]);
      auto want_sibling = opt(c["sibling"][i]);
      // A node is a leaf exactly when the vectors give it no left child.
      ASSERT_EQ(is_leaf(x), !want_left.has_value()) << i;
      if (want_left) {
        EXPECT_EQ(left(x).value, *want_left) << i;
        EXPECT_EQ(right(x).value, *want_right) << i;
      }
      // Only the root lacks a parent, so a null parent must coincide with x == r.
      ASSERT_EQ(x == r, !want_parent.has_value()) << i;
      if (want_parent) {
        EXPECT_EQ(parent(x, n).value, *want_parent) << i;
        EXPECT_EQ(sibling(x, n).value, *want_sibling) << i;
      }
    }
  }
}

std::vector<uint32_t> values(const std::vector<NodeIndex>& v) {
  std::vector<uint32_t> out;
  for (auto x : v) out.push_back(x.value);
  return out;
}

TEST(TreeMath, PathsOfAnEightLeafTree) {
  struct Case {
    uint32_t node;
    std::vector<uint32_t> direct, co;
  };
  // In the eight-leaf tree rooted at 7, node 0 climbs 1, 3, 7. Its copath is the sibling at each
  // step: 2, 5, 11. The root itself has empty paths.
  const Case cases[] = {
      {0, {1, 3, 7}, {2, 5, 11}},
      {10, {9, 11, 7}, {8, 13, 3}},
      {14, {13, 11, 7}, {12, 9, 3}},
      {5, {3, 7}, {1, 11}},
      {7, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values(direct_path(NodeIndex(c.node), 8)), c.direct) << c.node;
    EXPECT_EQ(values(copath(NodeIndex(c.node), 8)), c.co) << c.node;
  }
}

// Trees whose leaf count is not a power of two are left-balanced: nodes
// that a full tree would place beyond the last leaf are skipped.
TEST(TreeMath, LeftBalancedTreeOfFiveLeaves) {
  // Five leaves need a width of 2*5-1 = 9 and keep root 7. Leaf node 8 hangs directly under 7
  // because nodes 9..14 are skipped, which makes it the sibling of 3.
  EXPECT_EQ(node_width(5), 9u);
  EXPECT_EQ(root(5).value, 7u);
  EXPECT_EQ(parent(NodeIndex(8), 5).value, 7u);
  EXPECT_EQ(sibling(NodeIndex(3), 5).value, 8u);
  EXPECT_EQ(values(direct_path(NodeIndex(8), 5)), (std::vector<uint32_t>{7}));
  EXPECT_EQ(values(copath(NodeIndex(8), 5)), (std::vector<uint32_t>{3}));
}

TEST(TreeMath, LevelsAtTheLargestTree) {
  // A width of 0xFFFFFFFF = 2*kMaxLeaves-1 fits uint32 exactly. The root 0x7FFFFFFF sits at level
  // 31, and its right child is 0xBFFFFFFF.
  EXPECT_EQ(node_width(kMaxLeaves), 0xFFFFFFFFu);
  NodeIndex r = root(kMaxLeaves);
  EXPECT_EQ(r.value, 0x7FFFFFFFu);
  EXPECT_EQ(level(r), 31u);
  EXPECT_EQ(right(r).value, 0xBFFFFFFFu);
  // Leaf l maps to node 2l, so the last leaf is 2*(kMaxLeaves-1) = 0xFFFFFFFE.
  NodeIndex last(LeafIndex(kMaxLeaves - 1));
  EXPECT_EQ(last.value, 0xFFFFFFFEu);
  auto path = direct_path(last, kMaxLeaves);
  ASSERT_EQ(path.size(), 31u);
  EXPECT_EQ(path.back(), r);
  // The copath of the last leaf starts with its sibling, the leaf node two below it: 0xFFFFFFFC.
  EXPECT_EQ(copath(last, kMaxLeaves).front().value, 0xFFFFFFFCu);
}

TEST(TreeMath, CommonAncestorAndSubtree) {
  struct Case {
    uint32_t a, b, ancestor;
  };
  // Equal leaves give the leaf's own node (0,0 gives 0). Leaves 4 and 7 are nodes 8 and 14, which
  // meet at 11.
  const Case cases[] = {{0, 0, 0},  {0, 1, 1}, {1, 0, 1}, {0, 3, 3},
                        {4, 7, 11}, {2, 5, 7}, {6, 7, 13}};
  for (const auto& c : cases) {
    NodeIndex anc = common_ancestor(LeafIndex(c.a), LeafIndex(c.b));
    EXPECT_EQ(anc.value, c.ancestor) << c.a << "," << c.b;
    EXPECT_TRUE(in_subtree(NodeIndex(LeafIndex(c.a)), anc));
    EXPECT_TRUE(in_subtree(NodeIndex(LeafIndex(c.b)), anc));
  }
  // Node 11 covers nodes 8..14 of a sixteen-leaf tree and nothing else.
  for (uint32_t x = 0; x < 31; ++x)
    EXPECT_EQ(in_subtree(NodeIndex(x), NodeIndex(11)), x >= 8 && x <= 14) << x;
}

TEST(TreeMathDeathTest, CallerBugsEndTheProcess) {
  // Each call breaks a precondition: 7 is the root of eight leaves, 4 and 3 are the wrong kind of
  // node, and 15 is past the last node (14).
  EXPECT_DEATH((void)parent(NodeIndex(7), 8), "root has no parent");
  EXPECT_DEATH((void)left(NodeIndex(4)), "leaf has no children");
  EXPECT_DEATH((void)to_leaf(NodeIndex(3)), "not a leaf");
  EXPECT_DEATH((void)parent(NodeIndex(15), 8), "outside the tree");
}

}  // namespace
}  // namespace quendrel::mls
