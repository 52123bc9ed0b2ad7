// Tree hashes: the hash of a TreeHashInput per node, leaves binding their
// index, parents binding their children's hashes.
#include <algorithm>

#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"
#include "mls/tree/group_tree.h"

namespace quendrel::mls {

// The hash type must hold exactly one suite hash, since compute_hash copies the whole digest into
// it; a size mismatch stops the build.
static_assert(std::tuple_size_v<GroupTree::Hash> == kHashSize);

namespace {

// The leaf's position is always hashed, even for a blank leaf, so two blank leaves at different
// indices still hash differently; the presence byte separates a blank leaf from an encoded one.
Bytes leaf_hash_input(uint32_t leaf_index, const LeafNode* leaf) {
  ByteWriter w(256);
  tls::write_enum(w, NodeType::kLeaf);
  w.u32be(leaf_index);
  w.u8(leaf ? 1 : 0);
  if (leaf) encode(w, *leaf);
  return w.take();
}

// The children's hashes are written as opaque vectors after the optional parent, so a parent's
// hash covers its whole subtree.
Bytes parent_hash_input(const ParentNode* parent, ByteView left_hash, ByteView right_hash) {
  ByteWriter w(128);
  tls::write_enum(w, NodeType::kParent);
  w.u8(parent ? 1 : 0);
  if (parent) encode(w, *parent);
  tls::write_opaque(w, left_hash);
  tls::write_opaque(w, right_hash);
  return w.take();
}

// Leaves [first, last] of the subtree at x.
std::pair<uint32_t, uint32_t> leaf_span(NodeIndex x) {
  // For example, node 3 (level 2) gives half = 3 and the span (0/2, 6/2) = leaves 0 to 3.
  uint32_t half = (uint32_t{1} << level(x)) - 1;
  return {(x.value - half) / 2, (x.value + half) / 2};
}

// `sorted` must be ascending; the first removed leaf at or after the span's start tells whether
// any removed leaf falls inside the span.
bool touches(std::span<const uint32_t> sorted, NodeIndex x) {
  auto [first, last] = leaf_span(x);
  auto it = std::lower_bound(sorted.begin(), sorted.end(), first);
  return it != sorted.end() && *it <= last;
}

}  // namespace

GroupTree::Hash GroupTree::compute_hash(NodeIndex x) const {
  Bytes input;
  const Node* n = nodes_[x.value].get();
  if (is_leaf(x)) {
    // Leaf node 2i hashes with leaf index i.
    input = leaf_hash_input(x.value / 2, n ? n->leaf() : nullptr);
  } else {
    // The children come through cached_hash, so one pass over a fresh cache fills it bottom up.
    Hash l = cached_hash(left(x));
    Hash r = cached_hash(right(x));
    input = parent_hash_input(n ? n->parent() : nullptr, l, r);
  }
  Bytes d = suite_hash(input);
  Hash h;
  std::copy(d.begin(), d.end(), h.begin());
  return h;
}

GroupTree::Hash GroupTree::cached_hash(NodeIndex x) const {
  // A node without a cache slot is hashed afresh on every call, but its children may still come
  // from the cache.
  if (!has_cache_slot(x)) return compute_hash(x);
  size_t at = cache_slot(x);
  if (!hash_valid_[at]) {
    hashes_[at] = compute_hash(x);
    hash_valid_[at] = 1;
  }
  return hashes_[at];
}

GroupTree::Hash GroupTree::tree_hash(NodeIndex x) const { return cached_hash(x); }

Bytes GroupTree::root_hash() const {
  if (leaves_ == 0) return {};
  return to_bytes(tree_hash(root_index()));
}

Bytes GroupTree::tree_hash_without(NodeIndex x, std::span<const uint32_t> removed) const {
  // Only the nodes above a removed leaf change; every other subtree keeps
  // its cached hash.
  if (!touches(removed, x)) return to_bytes(tree_hash(x));
  const Node* n = nodes_[x.value].get();
  // A leaf reached here is itself a removed leaf, so it is hashed as blank at its index.
  if (is_leaf(x)) return suite_hash(leaf_hash_input(x.value / 2, nullptr));
  Bytes l = tree_hash_without(left(x), removed);
  Bytes r = tree_hash_without(right(x), removed);
  const ParentNode* p = n ? n->parent() : nullptr;
  if (!p) return suite_hash(parent_hash_input(nullptr, l, r));
  // The copy leaves the stored node unchanged; removed leaves drop out of its unmerged list, which
  // relies on `removed` being sorted.
  ParentNode pruned = *p;
  std::erase_if(pruned.unmerged_leaves, [&](uint32_t u) {
    return std::binary_search(removed.begin(), removed.end(), u);
  });
  return suite_hash(parent_hash_input(&pruned, l, r));
}

}  // namespace quendrel::mls
