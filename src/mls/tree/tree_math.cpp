#include "mls/tree/tree_math.h"

#include <algorithm>
#include <bit>

#include "common/result.h"

namespace quendrel::mls {

namespace {

// Node widths reach 2^32 - 1, so the bit shifts below run in 64 bits.
uint32_t checked_width(uint32_t n_leaves) {
  if (n_leaves == 0) fatal("tree math: empty tree");
  if (n_leaves > kMaxLeaves) fatal("tree math: too many leaves");
  return node_width(n_leaves);
}

void check_in_tree(NodeIndex x, uint32_t width) {
  if (x.value >= width) fatal("tree math: node outside the tree");
}

// One step up a full tree, before any clipping to the tree's width.
uint64_t parent_step(uint64_t x) {
  uint32_t k = level(NodeIndex(static_cast<uint32_t>(x)));
  uint64_t b = (x >> (k + 1)) & 1;
  return (x | (uint64_t{1} << k)) ^ (b << (k + 1));
}

}  // namespace

LeafIndex to_leaf(NodeIndex x) {
  if (!is_leaf(x)) fatal("tree math: node is not a leaf");
  return LeafIndex(x.value / 2);
}

uint32_t level(NodeIndex x) { return static_cast<uint32_t>(std::countr_one(x.value)); }

uint32_t node_width(uint32_t n_leaves) {
  if (n_leaves == 0) return 0;
  if (n_leaves > kMaxLeaves) fatal("tree math: too many leaves");
  return 2 * (n_leaves - 1) + 1;
}

NodeIndex root(uint32_t n_leaves) {
  uint32_t w = checked_width(n_leaves);
  return NodeIndex(static_cast<uint32_t>((uint64_t{1} << std::bit_width(w) >> 1) - 1));
}

NodeIndex left(NodeIndex x) {
  uint32_t k = level(x);
  if (k == 0) fatal("tree math: a leaf has no children");
  return NodeIndex(x.value ^ (1u << (k - 1)));
}

NodeIndex right(NodeIndex x) {
  uint32_t k = level(x);
  if (k == 0) fatal("tree math: a leaf has no children");
  return NodeIndex(static_cast<uint32_t>(x.value ^ (uint64_t{3} << (k - 1))));
}

NodeIndex parent(NodeIndex x, uint32_t n_leaves) {
  uint32_t w = checked_width(n_leaves);
  check_in_tree(x, w);
  if (x == root(n_leaves)) fatal("tree math: the root has no parent");
  // In a tree whose leaf count is not a power of two the full-tree parent
  // may lie beyond the last node; the real parent is the first ancestor
  // inside the tree.
  uint64_t p = parent_step(x.value);
  while (p >= w) p = parent_step(p);
  return NodeIndex(static_cast<uint32_t>(p));
}

NodeIndex sibling(NodeIndex x, uint32_t n_leaves) {
  NodeIndex p = parent(x, n_leaves);
  if (x < p) {
    NodeIndex r = right(p);
    uint32_t w = node_width(n_leaves);
    while (r.value >= w) r = left(r);
    return r;
  }
  return left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves) {
  NodeIndex r = root(n_leaves);
  check_in_tree(x, node_width(n_leaves));
  std::vector<NodeIndex> path;
  path.reserve(level(r) - std::min(level(r), level(x)));
  while (x != r) {
    x = parent(x, n_leaves);
    path.push_back(x);
  }
  return path;
}

std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> path = direct_path(x, n_leaves);
  std::vector<NodeIndex> out;
  out.reserve(path.size());
  NodeIndex below = x;
  for (NodeIndex p : path) {
    out.push_back(sibling(below, n_leaves));
    below = p;
  }
  return out;
}

bool in_subtree(NodeIndex x, NodeIndex ancestor) {
  // The subtree of a level-k node covers the 2^(k+1) - 1 indices that share
  // its bits above bit k, all but the one whose low k + 1 bits are all set.
  uint32_t k = level(ancestor);
  uint64_t mask = (uint64_t{1} << (k + 1)) - 1;
  return (x.value >> (k + 1)) == (uint64_t{ancestor.value} >> (k + 1)) && (x.value & mask) != mask;
}

NodeIndex common_ancestor(LeafIndex a, LeafIndex b) {
  if (a == b) return NodeIndex(a);
  uint64_t xa = NodeIndex(a).value;
  uint64_t xb = NodeIndex(b).value;
  uint32_t k = 0;
  while (xa != xb) {
    xa >>= 1;
    xb >>= 1;
    ++k;
  }
  return NodeIndex(static_cast<uint32_t>((xa << k) + (uint64_t{1} << (k - 1)) - 1));
}

}  // namespace quendrel::mls
