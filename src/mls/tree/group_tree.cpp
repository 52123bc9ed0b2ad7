/*
 * Implements GroupTree: building it from a wire node list, lookups by leaf or node index, adds,
 * updates and removals, resolutions and filtered direct paths. Every node write goes through put,
 * which swaps in a whole new node, keeps node_bytes_ equal to the sum of node wire sizes, and
 * marks cached hashes invalid from that node up to the root. leaves_ and the array width change
 * only in resize: add_leaf grows the tree by doubling, and remove_leaf shrinks it through
 * truncate.
 */
#include "mls/tree/group_tree.h"

#include <algorithm>
#include <string>

#include "mls/limits.h"

namespace quendrel::mls {

namespace {

// Returned by reference for blank nodes, so it needs static storage to outlive each caller's use.
const Bytes kNoKey;

// A binary search, so the excluded leaves must be in ascending order; resolution makes sure they
// are.
bool excluded_leaf(std::span<const LeafIndex> sorted_excluded, LeafIndex l) {
  return std::binary_search(sorted_excluded.begin(), sorted_excluded.end(), l);
}

}  // namespace

Result<GroupTree> GroupTree::from_wire(RatchetTree nodes) {
  if (nodes.empty()) return make_error("ratchet tree is empty");
  if (!nodes.back()) return make_error("ratchet tree ends with a blank node");
  // This bound also limits the doubling loop below to kMaxGroupSize leaves.
  if (nodes.size() > kMaxTreeNodes) return make_error(std::string(kTreeTooLarge));
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    bool leaf_slot = i % 2 == 0;
    // Even indices are leaf slots. A node of the wrong kind in either kind of slot is refused.
    if (leaf_slot != (nodes[i]->type() == NodeType::kLeaf)) {
      return make_error(leaf_slot ? "parent node at a leaf position" : "leaf node at a parent position");
    }
  }
  // The smallest full tree that holds every entry: 2L - 1 >= size.
  uint32_t leaves = 1;
  while (2 * leaves - 1 < nodes.size()) leaves *= 2;

  // Leaves doubles from 1 until the full tree covers every entry. For 5 entries, 2*2-1 = 3 < 5 but
  // 2*4-1 = 7 >= 5, so the tree gets 4 leaves and 7 nodes.
  GroupTree t;
  for (const SharedNode& n : nodes) t.node_bytes_ += n.wire_size();
  t.nodes_ = std::move(nodes);
  // resize pads the array with blanks to node_width(leaves) and creates the hash cache with every
  // slot invalid, so each hash is computed on first use.
  t.resize(leaves);
  return t;
}

RatchetTree GroupTree::to_wire() const {
  size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  // Trailing blanks are dropped because from_wire refuses a list that ends with one; it pads the
  // array back itself.
  return RatchetTree(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(end));
}

const LeafNode* GroupTree::leaf(LeafIndex l) const {
  // Leaf l sits at node 2l. l must be below leaf_count().
  const Node* n = nodes_[NodeIndex(l).value].get();
  return n ? n->leaf() : nullptr;
}

const ParentNode* GroupTree::parent_node(NodeIndex x) const {
  const Node* n = nodes_[x.value].get();
  return n ? n->parent() : nullptr;
}

const Bytes& GroupTree::encryption_key(NodeIndex x) const {
  const Node* n = nodes_[x.value].get();
  if (!n) return kNoKey;
  if (const LeafNode* l = n->leaf()) return l->encryption_key;
  // A non-blank node that is not a leaf is read as a parent.
  return n->parent()->encryption_key;
}

std::vector<LeafIndex> GroupTree::occupied_leaves() const {
  std::vector<LeafIndex> out;
  for (uint32_t l = 0; l < leaves_; ++l) {
    if (nodes_[2 * l]) out.emplace_back(l);
  }
  return out;
}

uint32_t GroupTree::member_count() const {
  uint32_t n = 0;
  for (uint32_t l = 0; l < leaves_; ++l) n += nodes_[2 * l] ? 1 : 0;
  return n;
}

bool GroupTree::full() const {
  // Below kMaxGroupSize leaves the tree can still double, so it is not full even with every leaf
  // occupied.
  if (leaves_ < kMaxGroupSize) return false;
  for (uint32_t l = 0; l < leaves_; ++l) {
    if (!nodes_[2 * l]) return false;
  }
  return true;
}

void GroupTree::resize(uint32_t leaves) {
  leaves_ = leaves;
  uint32_t width = node_width(leaves);
  // Nodes cut off by shrinking are taken out of the byte total before the array drops them.
  for (size_t i = width; i < nodes_.size(); ++i) node_bytes_ -= nodes_[i].wire_size();
  nodes_.resize(width);
  // Nodes kept keep their hashes: a subtree's hash does not depend on what
  // lies outside it. New nodes, and every old node that gained a parent, are
  // above or beside the old tree, so nothing cached goes stale.
  hashes_.resize(width / 4);
  // One cache slot per four nodes, for indices 4k+3. Slots added here start invalid.
  hash_valid_.resize(width / 4, 0);
}

void GroupTree::invalidate_up(NodeIndex x) {
  // An invalid cached hash always has invalid cached ancestors, so the walk
  // may stop at the first one already invalid.
  NodeIndex r = root_index();
  while (true) {
    if (has_cache_slot(x)) {
      uint8_t& valid = hash_valid_[cache_slot(x)];
      if (!valid) return;
      valid = 0;
    }
    // The root has no parent, so the walk ends there.
    if (x == r) return;
    x = parent(x, leaves_);
  }
}

void GroupTree::put(NodeIndex x, SharedNode n) {
  // Adjusts the byte total by the difference between the old node and the new one.
  node_bytes_ = node_bytes_ - nodes_[x.value].wire_size() + n.wire_size();
  nodes_[x.value] = std::move(n);
  // So that invalidate_up walks on from here.
  if (has_cache_slot(x)) hash_valid_[cache_slot(x)] = 1;
  invalidate_up(x);
}

void GroupTree::set_leaf(LeafIndex l, LeafNode leaf) { put(NodeIndex(l), SharedNode(Node{std::move(leaf)})); }

void GroupTree::set_parent(NodeIndex x, ParentNode parent) { put(x, SharedNode(Node{std::move(parent)})); }

void GroupTree::blank(NodeIndex x) { put(x, std::nullopt); }

void GroupTree::blank_direct_path(LeafIndex l) {
  for (NodeIndex p : direct_path(NodeIndex(l), leaves_)) {
    if (nodes_[p.value]) blank(p);
  }
}

LeafIndex GroupTree::add_leaf(LeafNode leaf) {
  uint32_t slot = 0;
  while (slot < leaves_ && nodes_[2 * slot]) ++slot;
  if (slot == leaves_) {
    if (leaves_ >= kMaxGroupSize) fatal("tree: add to a full tree");
    // An empty tree grows to one leaf. Otherwise doubling makes the first new slot, at the old
    // leaves_, the leftmost blank.
    resize(leaves_ == 0 ? 1 : 2 * leaves_);
  }
  LeafIndex l(slot);
  set_leaf(l, std::move(leaf));
  for (NodeIndex p : direct_path(NodeIndex(l), leaves_)) {
    const ParentNode* pn = parent_node(p);
    if (!pn) continue;
    ParentNode updated = *pn;
    auto& u = updated.unmerged_leaves;
    // upper_bound keeps unmerged_leaves sorted. A copy is changed and stored, since nodes are
    // never changed in place.
    u.insert(std::upper_bound(u.begin(), u.end(), slot), slot);
    set_parent(p, std::move(updated));
  }
  return l;
}

void GroupTree::update_leaf(LeafIndex l, LeafNode leaf) {
  set_leaf(l, std::move(leaf));
  blank_direct_path(l);
}

void GroupTree::remove_leaf(LeafIndex l) {
  blank(NodeIndex(l));
  blank_direct_path(l);
  // Truncation runs after blanking so that removing the rightmost members can shrink the tree.
  // Four leaves with members only at 0 and 1 become two.
  truncate();
}

void GroupTree::truncate() {
  // Stops at one leaf, so a tree whose every leaf is blank keeps a single slot.
  while (leaves_ > 1) {
    uint32_t half = leaves_ / 2;
    for (uint32_t l = half; l < leaves_; ++l) {
      // Any member in the right half stops the shrinking.
      if (nodes_[2 * l]) return;
    }
    resize(half);
  }
}

void GroupTree::resolve_into(NodeIndex x, std::span<const LeafIndex> excluded,
                             std::vector<NodeIndex>& out) const {
  if (const Node* n = nodes_[x.value].get()) {
    if (const ParentNode* p = n->parent()) {
      out.push_back(x);
      for (uint32_t u : p->unmerged_leaves) {
        // A listed leaf that is blank or outside the tree only occurs in a
        // tree that validation refuses; leave it out rather than trip on it.
        if (u >= leaves_ || !nodes_[2 * u] || excluded_leaf(excluded, LeafIndex(u))) continue;
        out.emplace_back(2 * u);
      }
    } else if (!excluded_leaf(excluded, to_leaf(x))) {
      out.push_back(x);
    }
    return;
  }
  // A blank leaf covers nothing; a blank parent is covered by the resolutions of its two children.
  if (is_leaf(x)) return;
  resolve_into(left(x), excluded, out);
  resolve_into(right(x), excluded, out);
}

std::vector<NodeIndex> GroupTree::resolution(NodeIndex x, std::span<const LeafIndex> excluded) const {
  std::vector<NodeIndex> out;
  // resolve_into needs the excluded list sorted for its binary search, so an unsorted list is
  // sorted into a copy.
  if (excluded.empty() || std::is_sorted(excluded.begin(), excluded.end())) {
    resolve_into(x, excluded, out);
  } else {
    std::vector<LeafIndex> sorted(excluded.begin(), excluded.end());
    std::sort(sorted.begin(), sorted.end());
    resolve_into(x, sorted, out);
  }
  return out;
}

std::vector<GroupTree::PathStep> GroupTree::filtered_direct_path(LeafIndex l) const {
  std::vector<NodeIndex> path = direct_path(NodeIndex(l), leaves_);
  std::vector<NodeIndex> co = copath(NodeIndex(l), leaves_);
  std::vector<PathStep> out;
  out.reserve(path.size());
  std::vector<NodeIndex> scratch;
  for (size_t i = 0; i < path.size(); ++i) {
    scratch.clear();
    // Resolves the copath child with no exclusions. An empty resolution drops that path node from
    // the filtered path.
    resolve_into(co[i], {}, scratch);
    if (!scratch.empty()) out.push_back({path[i], co[i]});
  }
  return out;
}

Status check_tree_size(const GroupTree& tree) {
  // Uses the running wire_size, so the check costs no walk of the tree.
  if (tree.wire_size() > kMaxTreeBytes) return make_error(std::string(kTreeTooLong));
  return {};
}

}  // namespace quendrel::mls
