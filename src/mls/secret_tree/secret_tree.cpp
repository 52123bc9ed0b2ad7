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
  NodeIndex r = right(x);
  while (r.value >= width) r = left(r);
  return r;
}

}  // namespace

SecretTree::SecretTree(ByteView encryption_secret, uint32_t n_leaves, RatchetLimits limits)
    : n_leaves_(n_leaves), limits_(limits) {
  if (n_leaves == 0) fatal("secret tree: no leaves");
  nodes_.emplace(root(n_leaves).value, SecretBytes(encryption_secret));
}

Result<SecretTree::LeafRatchets*> SecretTree::start_leaf(LeafIndex leaf) {
  NodeIndex target(leaf);
  // The lowest node at or above the leaf whose secret is still held; the
  // nodes below it on the way down are yet to be derived.
  auto top = nodes_.find(target.value);
  if (top == nodes_.end()) {
    for (NodeIndex p : direct_path(target, n_leaves_)) {
      top = nodes_.find(p.value);
      if (top != nodes_.end()) break;
    }
  }
  // Only a damaged stored tree lacks one.
  if (top == nodes_.end())
    return make_error("secret tree holds no secret for leaf " + std::to_string(leaf.value));
  uint32_t width = node_width(n_leaves_);
  for (NodeIndex n(top->first); n != target;) {
    NodeIndex l = left(n);
    NodeIndex r = right_in_tree(n, width);
    auto held = nodes_.find(n.value);
    ByteView s = held->second.view();
    nodes_[l.value] = expand_with_label(s, "tree", as_bytes("left"), kHashSize);
    nodes_[r.value] = expand_with_label(s, "tree", as_bytes("right"), kHashSize);
    nodes_.erase(held);
    n = in_subtree(target, l) ? l : r;
  }
  auto held = nodes_.find(target.value);
  ByteView s = held->second.view();
  LeafRatchets& lr = leaves_[leaf.value];
  lr.handshake = SenderRatchet(expand_with_label(s, "handshake", {}, kHashSize));
  lr.application = SenderRatchet(expand_with_label(s, "application", {}, kHashSize));
  nodes_.erase(held);
  return &lr;
}

Result<SenderRatchet*> SecretTree::ratchet(LeafIndex sender, RatchetType type) {
  if (sender.value >= n_leaves_) {
    return make_error("sender leaf " + std::to_string(sender.value) + " is outside the tree");
  }
  auto it = leaves_.find(sender.value);
  LeafRatchets* lr = nullptr;
  if (it != leaves_.end()) {
    lr = &it->second;
  } else {
    QTRY_ASSIGN(lr, start_leaf(sender));
  }
  return type == RatchetType::kHandshake ? &lr->handshake : &lr->application;
}

Result<KeyAndNonce> SecretTree::next_key(LeafIndex sender, RatchetType type) {
  QTRY_ASSIGN(SenderRatchet * r, ratchet(sender, type));
  return r->next();
}

Result<KeyAndNonce> SecretTree::key_for(LeafIndex sender, RatchetType type, uint32_t generation) {
  QTRY_ASSIGN(SenderRatchet * r, ratchet(sender, type));
  return r->get(generation, limits_);
}

void SecretTree::restore_key(LeafIndex sender, RatchetType type, KeyAndNonce key) {
  auto it = leaves_.find(sender.value);
  if (it == leaves_.end()) return;
  SenderRatchet& r =
      type == RatchetType::kHandshake ? it->second.handshake : it->second.application;
  r.restore(std::move(key), limits_);
}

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
  if (t.n_leaves_ == 0 || t.n_leaves_ > kMaxGroupSize) return tls::bad_vector_length();
  uint32_t width = node_width(t.n_leaves_);
  ByteReader nodes;
  QTRY(tls::read_vector(r, nodes));
  while (!nodes.empty()) {
    uint32_t index = 0;
    ByteView secret;
    QTRY(tls::read_u32(nodes, index));
    QTRY(tls::read_opaque_view(nodes, secret));
    if (index >= width || secret.size() != kHashSize) return tls::bad_vector_length();
    if (!t.nodes_.emplace(index, SecretBytes(secret)).second) return tls::bad_vector_length();
  }
  ByteReader leaves;
  QTRY(tls::read_vector(r, leaves));
  while (!leaves.empty()) {
    uint32_t index = 0;
    QTRY(tls::read_u32(leaves, index));
    if (index >= t.n_leaves_ || t.leaves_.count(index)) return tls::bad_vector_length();
    LeafRatchets lr;
    QTRY(SenderRatchet::decode(leaves, lr.handshake));
    QTRY(SenderRatchet::decode(leaves, lr.application));
    t.leaves_.emplace(index, std::move(lr));
  }
  QTRY(tls::expect_end(r));
  return t;
}

}  // namespace quendrel::mls
