/*
 * Derives each leaf's sender ratchets lazily from the epoch's encryption secret. At first nodes_
 * holds only the root secret. The first use of a leaf walks down from the lowest held node above
 * it (derive_leaf). start_leaf then replaces that node with the secrets of the siblings along the
 * way and installs the leaf's two ratchets in leaves_. Sending goes through next_key. Receiving
 * splits into peek_key, which only derives, and mark_used, which changes the tree, so a rejected
 * message leaves the tree untouched.
 */
#include "mls/secret_tree/secret_tree.h"

#include <string>

#include "mls/crypto/labeled.h"
#include "mls/crypto/suite.h"
#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

// The right child that exists in a tree of the given width: in a tree whose
// leaf count is not a power of two the full-tree child may lie beyond it.
NodeIndex right_in_tree(NodeIndex x, uint32_t width) {
  // With three leaves (width 5), the full-tree right child of root 3 is 5, which lies past the
  // width, so the loop steps left to 4.
  NodeIndex r = right(x);
  while (r.value >= width) r = left(r);
  return r;
}

}  // namespace

SecretTree::SecretTree(ByteView encryption_secret, uint32_t n_leaves, RatchetLimits limits)
    : n_leaves_(n_leaves), limits_(limits) {
  // A tree with no leaves has no root to hold the secret.
  if (n_leaves == 0) fatal("secret tree: no leaves");
  nodes_.emplace(root(n_leaves).value, SecretBytes(encryption_secret));
}

Result<SecretTree::LeafStart> SecretTree::derive_leaf(LeafIndex leaf) const {
  NodeIndex target(leaf);
  // The lowest node at or above the leaf whose secret is still held; the
  // nodes below it on the way down are yet to be derived.
  auto top = nodes_.find(target.value);
  // The leaf's own node is held when another leaf's start left it behind as a sibling secret.
  // Otherwise the search climbs the direct path, lowest node first.
  if (top == nodes_.end()) {
    for (NodeIndex p : direct_path(target, n_leaves_)) {
      top = nodes_.find(p.value);
      if (top != nodes_.end()) break;
    }
  }
  // Only a damaged stored tree lacks one.
  if (top == nodes_.end())
    return make_error("secret tree holds no secret for leaf " + std::to_string(leaf.value));
  LeafStart out;
  out.top = top->first;
  uint32_t width = node_width(n_leaves_);
  SecretBytes s = top->second;
  // Each step splits the current secret into left and right. The half off the path is saved for
  // start_leaf to store, and the other half becomes the next secret. For leaf 0 in a three-leaf
  // tree, the walk goes 3 to 1, saving 4, then 1 to 0, saving 2.
  for (NodeIndex n(top->first); n != target;) {
    NodeIndex l = left(n);
    NodeIndex r = right_in_tree(n, width);
    SecretBytes ls = expand_with_label(s.view(), "tree", as_bytes("left"), kHashSize);
    SecretBytes rs = expand_with_label(s.view(), "tree", as_bytes("right"), kHashSize);
    if (in_subtree(target, l)) {
      out.nodes.emplace_back(r.value, std::move(rs));
      s = std::move(ls);
      n = l;
    } else {
      out.nodes.emplace_back(l.value, std::move(ls));
      s = std::move(rs);
      n = r;
    }
  }
  // The leaf's own secret is not put in nodes_; only the two ratchet roots derived from it
  // survive.
  out.ratchets.handshake = SenderRatchet(expand_with_label(s.view(), "handshake", {}, kHashSize));
  out.ratchets.application = SenderRatchet(expand_with_label(s.view(), "application", {}, kHashSize));
  return out;
}

SecretTree::LeafRatchets& SecretTree::start_leaf(LeafIndex leaf, LeafStart start) {
  // The node secret the leaf's ratchets came from goes; the nodes beside
  // the path keep what their own leaves will need.
  nodes_.erase(start.top);
  // Every sibling index lies below top, so none of them is the node just erased.
  for (auto& [index, secret] : start.nodes) nodes_[index] = std::move(secret);
  // The reference points into a std::map, so later inserts for other leaves leave it valid.
  return leaves_[leaf.value] = std::move(start.ratchets);
}

Result<SenderRatchet*> SecretTree::ratchet(LeafIndex sender, RatchetType type) {
  if (sender.value >= n_leaves_) {
    return make_error("sender leaf " + std::to_string(sender.value) + " is outside the tree");
  }
  // A leaf already started keeps its ratchets, because deriving again would reset them to
  // generation 0.
  auto it = leaves_.find(sender.value);
  LeafRatchets* lr = nullptr;
  if (it != leaves_.end()) {
    lr = &it->second;
  } else {
    QTRY_ASSIGN(LeafStart start, derive_leaf(sender));
    lr = &start_leaf(sender, std::move(start));
  }
  return type == RatchetType::kHandshake ? &lr->handshake : &lr->application;
}

Result<KeyAndNonce> SecretTree::next_key(LeafIndex sender, RatchetType type) {
  QTRY_ASSIGN(SenderRatchet * r, ratchet(sender, type));
  return r->next();
}

Result<SecretTree::PendingKey> SecretTree::peek_key(LeafIndex sender, RatchetType type,
                                                    uint32_t generation) const {
  if (sender.value >= n_leaves_) {
    return make_error("sender leaf " + std::to_string(sender.value) + " is outside the tree");
  }
  PendingKey out;
  out.sender_ = sender;
  out.type_ = type;
  const LeafRatchets* lr = nullptr;
  if (auto it = leaves_.find(sender.value); it != leaves_.end()) {
    lr = &it->second;
  } else {
    QTRY_ASSIGN(LeafStart start, derive_leaf(sender));
    // The derived start lives in the PendingKey, not the tree, which keeps this method const. lr
    // points into out only until the peek below is done.
    lr = &out.start_.emplace(std::move(start)).ratchets;
  }
  const SenderRatchet& r = type == RatchetType::kHandshake ? lr->handshake : lr->application;
  QTRY_ASSIGN(out.peeked_, r.peek(generation, limits_));
  return out;
}

void SecretTree::mark_used(PendingKey k) {
  LeafRatchets* lr = nullptr;
  if (auto it = leaves_.find(k.sender_.value); it != leaves_.end()) {
    lr = &it->second;
  } else if (k.start_ && nodes_.count(k.start_->top)) {
    lr = &start_leaf(k.sender_, std::move(*k.start_));
  } else {
    // Another leaf's start split the node the peek began from: derived
    // again from what is held now, the same ratchets come out.
    auto start = derive_leaf(k.sender_);
    if (!start.ok()) return;
    lr = &start_leaf(k.sender_, std::move(start).value());
  }
  SenderRatchet& r = k.type_ == RatchetType::kHandshake ? lr->handshake : lr->application;
  // SenderRatchet::mark_used compares the advance's starting generation with the ratchet, so an
  // advance made stale by keys used since the peek is derived again there.
  r.mark_used(k.peeked_.key.generation, std::move(k.peeked_.advance), limits_);
}

Result<KeyAndNonce> SecretTree::key_for(LeafIndex sender, RatchetType type, uint32_t generation) {
  QTRY_ASSIGN(PendingKey k, peek_key(sender, type, generation));
  // The generation stays with the moved-from key for mark_used().
  KeyAndNonce out = std::move(k.peeked_.key);
  mark_used(std::move(k));
  return out;
}

// Layout: leaf count, both limits, then node secrets and leaf ratchets, each as a length-prefixed
// vector. std::map iterates in ascending index order, so equal trees encode to equal bytes.
Bytes SecretTree::encode() const {
  ByteWriter w;
  w.u32be(n_leaves_);
  w.u32be(limits_.out_of_order_tolerance);
  w.u32be(limits_.maximum_forward_distance);
  tls::write_vector(w, [&] {
    for (const auto& [index, secret] : nodes_) {
      w.u32be(index);
      tls::write_opaque(w, secret.view());
    }
  });
  tls::write_vector(w, [&] {
    for (const auto& [index, lr] : leaves_) {
      w.u32be(index);
      lr.handshake.encode(w);
      lr.application.encode(w);
    }
  });
  return w.take();
}

Result<SecretTree> SecretTree::decode(ByteView encoded) {
  ByteReader r(encoded);
  SecretTree t;
  QTRY(tls::read_u32(r, t.n_leaves_));
  QTRY(tls::read_u32(r, t.limits_.out_of_order_tolerance));
  QTRY(tls::read_u32(r, t.limits_.maximum_forward_distance));
  // Zero leaves is rejected, matching the constructor's fatal case, and so is a count above
  // kMaxGroupSize.
  if (t.n_leaves_ == 0 || t.n_leaves_ > kMaxGroupSize) return tls::bad_vector_length();
  uint32_t width = node_width(t.n_leaves_);
  ByteReader nodes;
  QTRY(tls::read_vector(r, nodes));
  while (!nodes.empty()) {
    uint32_t index = 0;
    ByteView secret;
    QTRY(tls::read_u32(nodes, index));
    QTRY(tls::read_opaque_view(nodes, secret));
    // Each node index must fall within the node width, and each secret must be exactly one hash
    // long. The emplace below rejects a repeated index.
    if (index >= width || secret.size() != kHashSize) return tls::bad_vector_length();
    if (!t.nodes_.emplace(index, SecretBytes(secret)).second) return tls::bad_vector_length();
  }
  ByteReader leaves;
  QTRY(tls::read_vector(r, leaves));
  while (!leaves.empty()) {
    uint32_t index = 0;
    QTRY(tls::read_u32(leaves, index));
    // A leaf index must be below the leaf count and appear only once.
    if (index >= t.n_leaves_ || t.leaves_.count(index)) return tls::bad_vector_length();
    LeafRatchets lr;
    QTRY(SenderRatchet::decode(leaves, lr.handshake));
    QTRY(SenderRatchet::decode(leaves, lr.application));
    t.leaves_.emplace(index, std::move(lr));
  }
  // Bytes left after the two vectors make the whole encoding invalid.
  QTRY(tls::expect_end(r));
  return t;
}

}  // namespace quendrel::mls
