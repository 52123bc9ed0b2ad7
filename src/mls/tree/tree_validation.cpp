#include "mls/tree/tree_validation.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mls/tree/parent_hash.h"

namespace quendrel::mls {

namespace {

// The first of the nodes, in index order, whose key some earlier node holds
// too, or UINT32_MAX. Sorted by whole key rather than hashed: keys come from
// whoever made the tree, and one who gives them a common prefix (or any
// other pattern a cheap hash misses) must not make the check quadratic.
uint32_t first_repeated(std::vector<std::pair<const Bytes*, uint32_t>>& keys) {
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    const Bytes& x = *a.first;
    const Bytes& y = *b.first;
    const size_t common = std::min(x.size(), y.size());
    const int c = common == 0 ? 0 : std::memcmp(x.data(), y.data(), common);
    if (c != 0) return c < 0;
    if (x.size() != y.size()) return x.size() < y.size();
    return a.second < b.second;
  });
  uint32_t first = UINT32_MAX;
  for (size_t i = 1; i < keys.size(); ++i) {
    if (*keys[i].first == *keys[i - 1].first) first = std::min(first, keys[i].second);
  }
  return first;
}

Status check_unmerged_leaves(const GroupTree& tree, NodeIndex p, const ParentNode& pn) {
  const auto& u = pn.unmerged_leaves;
  if (!std::is_sorted(u.begin(), u.end()) || std::adjacent_find(u.begin(), u.end()) != u.end()) {
    return make_error("unmerged leaves out of order at node " + std::to_string(p.value));
  }
  for (uint32_t l : u) {
    if (l >= tree.leaf_count() || !in_subtree(NodeIndex(LeafIndex(l)), p) || !tree.leaf(LeafIndex(l))) {
      return make_error("bad unmerged leaf " + std::to_string(l) + " at node " + std::to_string(p.value));
    }
    // Every non-blank node between the leaf and p must list it as well.
    for (NodeIndex x : direct_path(NodeIndex(LeafIndex(l)), tree.leaf_count())) {
      if (x == p) break;
      const ParentNode* between = tree.parent_node(x);
      if (between && !std::binary_search(between->unmerged_leaves.begin(), between->unmerged_leaves.end(), l)) {
        return make_error("unmerged leaf " + std::to_string(l) + " missing at node " + std::to_string(x.value));
      }
    }
  }
  return {};
}

}  // namespace

namespace {

// Key uniqueness and the unmerged lists.
Status check_keys_and_unmerged_leaves(const GroupTree& tree) {
  if (tree.member_count() == 0) return make_error("ratchet tree has no members");

  // Sized by the nodes present: a tree of blank nodes costs a pointer per
  // node and no more.
  uint32_t present = 0;
  for (uint32_t i = 0; i < tree.node_count(); ++i) present += tree.is_blank(NodeIndex(i)) ? 0 : 1;
  std::vector<std::pair<const Bytes*, uint32_t>> encryption_keys, signature_keys;
  encryption_keys.reserve(present);
  signature_keys.reserve(tree.member_count());
  for (uint32_t i = 0; i < tree.node_count(); ++i) {
    NodeIndex x(i);
    if (tree.is_blank(x)) continue;
    encryption_keys.emplace_back(&tree.encryption_key(x), i);
    if (is_leaf(x)) signature_keys.emplace_back(&tree.leaf(to_leaf(x))->signature_key, i);
  }
  const uint32_t repeated_encryption = first_repeated(encryption_keys);
  const uint32_t repeated_signature = first_repeated(signature_keys);
  // The first fault in node order is the one reported.
  for (uint32_t i = 0; i < tree.node_count(); ++i) {
    NodeIndex x(i);
    if (tree.is_blank(x)) continue;
    if (i == repeated_encryption) return make_error("duplicate encryption key at node " + std::to_string(i));
    if (const ParentNode* pn = tree.parent_node(x)) {
      QTRY(check_unmerged_leaves(tree, x, *pn));
    } else if (i == repeated_signature) {
      return make_error("duplicate signature key at leaf " + std::to_string(i / 2));
    }
  }
  return {};
}

}  // namespace

Status validate_tree(const GroupTree& tree, ByteView group_id) {
  QTRY(check_keys_and_unmerged_leaves(tree));
  for (LeafIndex l : tree.occupied_leaves()) {
    if (!verify_leaf_node(*tree.leaf(l), group_id, l.value)) {
      return make_error("bad leaf node signature at leaf " + std::to_string(l.value));
    }
  }
  // After the signatures, so that a tampered leaf is reported as such rather
  // than as the broken parent hash it also causes.
  return verify_parent_hashes(tree);
}

Status check_tree_shape(const GroupTree& tree) {
  QTRY(check_keys_and_unmerged_leaves(tree));
  return verify_parent_hashes(tree);
}

}  // namespace quendrel::mls
