#include "mls/tree/parent_hash.h"

#include <algorithm>
#include <string>

#include "common/byte_writer.h"
#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

Bytes hash_parent_input(ByteView encryption_key, ByteView parent_hash, ByteView sibling_hash) {
  ByteWriter w(128);
  tls::write_opaque(w, encryption_key);
  tls::write_opaque(w, parent_hash);
  tls::write_opaque(w, sibling_hash);
  return suite_hash(w.data());
}

// The parent_hash field of a node, or nullptr for a node that has none
// (a leaf not set by a commit).
const Bytes* parent_hash_field(const GroupTree& tree, NodeIndex x) {
  const Node* n = tree.node(x);
  if (const ParentNode* p = n->parent()) return &p->parent_hash;
  const LeafNode* l = n->leaf();
  return l->source == LeafNodeSource::kCommit ? &l->parent_hash : nullptr;
}

// Whether some descendant D on the `child` side links to p: D is in the
// child's resolution, the rest of that resolution is exactly p's unmerged
// leaves below the child, and D's parent_hash is p's parent hash with
// copath child `sibling`.
bool links_from(const GroupTree& tree, NodeIndex p, const ParentNode& pn, NodeIndex child,
                NodeIndex sibling) {
  std::vector<NodeIndex> res = tree.resolution(child);
  std::vector<uint32_t> unmerged;
  for (uint32_t u : pn.unmerged_leaves) {
    if (u < tree.leaf_count() && in_subtree(NodeIndex(LeafIndex(u)), child)) unmerged.push_back(2 * u);
  }
  if (res.size() != unmerged.size() + 1) return false;
  std::sort(unmerged.begin(), unmerged.end());
  std::optional<NodeIndex> d;
  for (NodeIndex x : res) {
    if (std::binary_search(unmerged.begin(), unmerged.end(), x.value)) continue;
    if (d) return false;
    d = x;
  }
  if (!d) return false;
  const Bytes* field = parent_hash_field(tree, *d);
  if (!field) return false;
  return ct_equal(*field, parent_hash_of(tree, p, sibling));
}

}  // namespace

Bytes parent_hash_of(const GroupTree& tree, NodeIndex p, NodeIndex sibling) {
  const ParentNode* pn = tree.parent_node(p);
  if (!pn) fatal("parent hash of a blank node");
  Bytes sibling_hash = pn->unmerged_leaves.empty()
                           ? to_bytes(tree.tree_hash(sibling))
                           : tree.tree_hash_without(sibling, pn->unmerged_leaves);
  return hash_parent_input(pn->encryption_key, pn->parent_hash, sibling_hash);
}

PathParentHashes path_parent_hashes(const GroupTree& tree, std::span<const GroupTree::PathStep> path,
                                    std::span<const Bytes> keys) {
  if (keys.size() != path.size()) fatal("parent hashes: one key per path node");
  PathParentHashes out;
  out.fields.resize(path.size());
  // Built from the root down: each node's field is the hash of the node
  // above it, which includes that node's own field.
  Bytes above;
  for (size_t i = path.size(); i-- > 0;) {
    out.fields[i] = above;
    above = hash_parent_input(keys[i], out.fields[i], tree.tree_hash(path[i].copath_child));
  }
  out.leaf_field = std::move(above);
  return out;
}

Status verify_parent_hashes(const GroupTree& tree) {
  for (uint32_t i = 1; i < tree.node_count(); i += 2) {
    NodeIndex p(i);
    const ParentNode* pn = tree.parent_node(p);
    if (!pn) continue;
    int links = 0;
    links += links_from(tree, p, *pn, left(p), right(p)) ? 1 : 0;
    links += links_from(tree, p, *pn, right(p), left(p)) ? 1 : 0;
    if (links != 1) return make_error("parent hash mismatch at node " + std::to_string(i));
  }
  return {};
}

}  // namespace quendrel::mls
