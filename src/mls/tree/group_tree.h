// The live ratchet tree of a group: a full binary tree of optional nodes in
// array order (leaf i at node 2i), always 2^d leaves wide, with the tree
// hashes of its subtrees cached so that a commit rehashes only the paths it
// touched.
//
// Nodes are shared between copies and never changed in place, so copying a
// tree (to stage a commit on a provisional copy) costs one pointer per node,
// and a blank node costs that pointer alone. Hashes are cached for the nodes
// of level 2 and up, a quarter of the nodes; below them a hash is recomputed
// from at most three nodes. A tree is not safe to use from two threads at
// once, not even for reading: the hash cache fills lazily.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/leaf_node.h"
#include "mls/messages/ratchet_tree.h"
#include "mls/tree/tree_math.h"

namespace quendrel::mls {

class GroupTree {
 public:
  GroupTree() = default;

  // A tree from its wire form: blank trailing entries are refused, node
  // kinds must match their positions (leaves at even indices), and the
  // array is extended with blanks to a full tree. Says nothing about
  // signatures, keys or hashes: see validate_tree(). A wire tree has at most
  // kMaxTreeNodes entries (decoding refuses more), so the tree has at most
  // kMaxGroupSize leaves.
  static Result<GroupTree> from_wire(RatchetTree nodes);
  // The wire form, without trailing blank entries.
  RatchetTree to_wire() const;

  // Number of leaf slots (a power of two, or 0 for an empty tree) and nodes.
  uint32_t leaf_count() const { return leaves_; }
  uint32_t node_count() const { return static_cast<uint32_t>(nodes_.size()); }
  // The wire form's length at most: a 4-byte prefix, a presence byte for
  // every node (trailing blanks included) and every node's encoding. Kept
  // as nodes change, so it costs nothing to ask (kMaxTreeBytes).
  uint64_t wire_size() const { return 4 + nodes_.size() + node_bytes_; }
  NodeIndex root_index() const { return root(leaves_); }
  bool contains(NodeIndex x) const { return x.value < nodes_.size(); }
  bool contains(LeafIndex l) const { return l.value < leaves_; }

  bool is_blank(NodeIndex x) const { return !nodes_[x.value]; }
  const Node* node(NodeIndex x) const { return nodes_[x.value].get(); }
  // True when no leaf is blank and the tree may not grow: an add would need
  // more than kMaxGroupSize leaves.
  bool full() const;
  // The leaf or parent at a position, or nullptr when blank.
  const LeafNode* leaf(LeafIndex l) const;
  const ParentNode* parent_node(NodeIndex x) const;
  // The HPKE public key held at a non-blank node.
  const Bytes& encryption_key(NodeIndex x) const;
  // Leaves that hold a member, in index order.
  std::vector<LeafIndex> occupied_leaves() const;
  uint32_t member_count() const;

  // Puts a new member at the leftmost blank leaf, doubling the tree when
  // there is none, and lists it as unmerged at every non-blank parent above.
  LeafIndex add_leaf(LeafNode leaf);
  // Replaces a member's leaf and blanks its direct path (an Update).
  void update_leaf(LeafIndex l, LeafNode leaf);
  // Blanks a member's leaf and direct path, then drops right halves that
  // hold no member.
  void remove_leaf(LeafIndex l);

  // Raw writes for those that rebuild paths (TreeKEM, tests).
  void set_leaf(LeafIndex l, LeafNode leaf);
  void set_parent(NodeIndex x, ParentNode parent);
  void blank(NodeIndex x);
  void blank_direct_path(LeafIndex l);
  // Halves the tree while its right half holds no member.
  void truncate();

  // The non-blank nodes that together cover the subtree of x: a non-blank
  // node and its unmerged leaves, or the resolutions of a blank parent's
  // children. Leaves listed in `excluded` (members added by the commit at
  // hand) are left out.
  std::vector<NodeIndex> resolution(NodeIndex x, std::span<const LeafIndex> excluded = {}) const;

  // A node of a leaf's filtered direct path with its child on the copath.
  struct PathStep {
    NodeIndex node;
    NodeIndex copath_child;
  };
  // The direct path of leaf l without the nodes whose copath child has an
  // empty resolution, nearest to the leaf first.
  std::vector<PathStep> filtered_direct_path(LeafIndex l) const;

  using Hash = std::array<uint8_t, 32>;

  // Tree hash of the subtree at x, and of the whole tree.
  Hash tree_hash(NodeIndex x) const;
  Bytes root_hash() const;
  // Tree hash of the subtree at x as it would be with the leaves in
  // `removed` blanked and dropped from every unmerged list (the original
  // sibling tree hash of a parent hash). `removed` must be sorted.
  Bytes tree_hash_without(NodeIndex x, std::span<const uint32_t> removed) const;

 private:
  void put(NodeIndex x, SharedNode n);
  void resize(uint32_t leaves);
  void invalidate_up(NodeIndex x);
  void resolve_into(NodeIndex x, std::span<const LeafIndex> excluded, std::vector<NodeIndex>& out) const;
  static bool has_cache_slot(NodeIndex x) { return (x.value & 3) == 3; }
  static size_t cache_slot(NodeIndex x) { return x.value >> 2; }
  Hash compute_hash(NodeIndex x) const;
  Hash cached_hash(NodeIndex x) const;

  uint32_t leaves_ = 0;
  std::vector<SharedNode> nodes_;
  // The sum of the nodes' wire sizes.
  uint64_t node_bytes_ = 0;
  // Hashes of the nodes of level 2 and up (node indices 4k + 3), by k.
  mutable std::vector<Hash> hashes_;
  mutable std::vector<uint8_t> hash_valid_;
};

// Refuses a tree whose wire_size() passes kMaxTreeBytes (kTreeTooLong):
// one no group takes in, since its GroupInfo would not fit a Welcome.
Status check_tree_size(const GroupTree& tree);

}  // namespace quendrel::mls
