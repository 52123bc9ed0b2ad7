// Index arithmetic of the left-balanced binary tree that MLS lays over a
// group's members: leaves at even node indices, parents at odd ones, and the
// level of a node equal to the number of trailing one bits of its index.
//
// Every function here is pure. Arguments outside the tree (a leaf's
// children, the root's parent, a node beyond the tree's width) are caller
// bugs, not bad input: indices from the wire must be checked against the
// tree first, and a violation ends the process.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace quendrel::mls {

struct LeafIndex {
  uint32_t value = 0;
  constexpr LeafIndex() = default;
  constexpr explicit LeafIndex(uint32_t v) : value(v) {}
  friend constexpr auto operator<=>(LeafIndex, LeafIndex) = default;
};

struct NodeIndex {
  uint32_t value = 0;
  constexpr NodeIndex() = default;
  constexpr explicit NodeIndex(uint32_t v) : value(v) {}
  // Leaf i sits at node 2i.
  constexpr explicit NodeIndex(LeafIndex leaf) : value(leaf.value * 2) {}
  friend constexpr auto operator<=>(NodeIndex, NodeIndex) = default;
};

// The largest leaf count whose node width still fits a uint32.
constexpr uint32_t kMaxLeaves = 1u << 31;

constexpr bool is_leaf(NodeIndex x) { return (x.value & 1) == 0; }
// The leaf at node x; x must be a leaf.
LeafIndex to_leaf(NodeIndex x);

// Leaves have level 0; a parent's level is one more than its children's.
uint32_t level(NodeIndex x);
// Number of nodes of a tree with n_leaves leaves (0 for an empty tree).
uint32_t node_width(uint32_t n_leaves);
// The root of a non-empty tree with n_leaves leaves.
NodeIndex root(uint32_t n_leaves);

// Children of parent node x.
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
// Parent and sibling of a non-root node x of the tree.
NodeIndex parent(NodeIndex x, uint32_t n_leaves);
NodeIndex sibling(NodeIndex x, uint32_t n_leaves);

// The parents of x up to and including the root, nearest first; empty for
// the root.
std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves);
// The siblings of x and of each node of its direct path below the root,
// nearest first; empty for the root.
std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves);

// True when x lies in the subtree whose root is `ancestor` (x included).
bool in_subtree(NodeIndex x, NodeIndex ancestor);
// The lowest node whose subtree holds both leaves (the leaf itself when
// a == b).
NodeIndex common_ancestor(LeafIndex a, LeafIndex b);

}  // namespace quendrel::mls
