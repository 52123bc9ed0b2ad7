#include "mls/messages/ratchet_tree.h"

#include <atomic>
#include <string>

#include "mls/crypto/suite.h"
#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const ParentNode& v) {
  tls::write_opaque(w, v.encryption_key);
  tls::write_opaque(w, v.parent_hash);
  tls::write_vector_of(w, v.unmerged_leaves, [](ByteWriter& w2, uint32_t x) { w2.u32be(x); });
}

Status decode(ByteReader& r, ParentNode& v) {
  QTRY(tls::read_opaque(r, v.encryption_key));
  QTRY(tls::read_opaque(r, v.parent_hash));
  return tls::read_vector_of(r, v.unmerged_leaves, [](ByteReader& r2, uint32_t& x) { return tls::read_u32(r2, x); });
}

void encode(ByteWriter& w, const Node& v) {
  tls::write_enum(w, v.type());
  std::visit([&](const auto& n) { encode(w, n); }, v.value);
}

Status decode(ByteReader& r, Node& v) {
  NodeType type{};
  QTRY(tls::read_enum(r, type, 1, 2));
  if (type == NodeType::kLeaf) {
    LeafNode leaf;
    QTRY(decode(r, leaf));
    v.value = std::move(leaf);
  } else {
    ParentNode parent;
    QTRY(decode(r, parent));
    v.value = std::move(parent);
  }
  return {};
}

namespace {

// Nodes made here are a leaf or a path's parent. A parent is counted, not
// encoded: every add below it makes it anew with one more unmerged leaf, and
// encoding that growing list for each add cost time quadratic in the adds.
// A leaf is small, except when a peer made its credential or extensions long,
// and is measured once. Either way a vector too long to write counts past
// kMaxVarint.
uint64_t measure(const Node& node) {
  if (const auto* p = std::get_if<ParentNode>(&node.value)) {
    return 1 + tls::vector_size(p->encryption_key.size()) + tls::vector_size(p->parent_hash.size()) +
           tls::vector_size(uint64_t{4} * p->unmerged_leaves.size());
  }
  ByteWriter w;
  encode(w, node);
  return w.failed() ? tls::kMaxVarint + 1 : w.size();
}

}  // namespace

struct SharedNode::Box {
  std::atomic<size_t> refs{1};
  uint64_t wire_size = 0;
  Node node;
};

SharedNode::SharedNode(Node node) : SharedNode(std::move(node), 0) { box_->wire_size = measure(box_->node); }

SharedNode::SharedNode(Node node, uint64_t wire_size) : box_(new Box{{1}, wire_size, std::move(node)}) {}

uint64_t SharedNode::wire_size() const { return box_ ? box_->wire_size : 0; }

SharedNode::SharedNode(const SharedNode& o) noexcept : box_(o.box_) {
  if (box_) box_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedNode::~SharedNode() {
  if (box_ && box_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
}

const Node* SharedNode::get() const { return box_ ? &box_->node : nullptr; }

bool operator==(const SharedNode& a, const SharedNode& b) {
  if (!a || !b) return !a && !b;
  return a.box_ == b.box_ || *a == *b;
}

void encode(ByteWriter& w, const RatchetTree& v) {
  tls::write_vector_of(w, v, [](ByteWriter& w2, const SharedNode& n) {
    w2.u8(n ? 1 : 0);
    if (n) encode(w2, *n);
  });
}

namespace {

// A forged Welcome of 32768 leaves with empty keys made a joiner hold 26
// bytes per byte of it before any check.
Status check_sizes(const Node& node, uint32_t at) {
  if (const LeafNode* leaf = node.leaf()) {
    const char* wrong = leaf->encryption_key.size() != kKemPublicSize         ? "leaf encryption key"
                        : leaf->signature_key.size() != kSignaturePublicSize ? "leaf signature key"
                        : leaf->signature.size() != kSignatureSize           ? "leaf signature"
                                                                             : nullptr;
    if (wrong) return make_error("leaf " + std::to_string(at / 2) + ": " + wrong + " has the wrong size");
  } else if (node.parent()->encryption_key.size() != kKemPublicSize) {
    return make_error("node " + std::to_string(at) + ": parent encryption key has the wrong size");
  }
  return {};
}

}  // namespace

namespace {

Status decode_tree(ByteReader& r, RatchetTree& v, bool suite_sizes) {
  uint32_t at = 0;
  return tls::read_vector_of(
      r, v,
      [](ByteReader& r2, SharedNode& n) -> Status {
        bool present = false;
        QTRY(tls::read_presence(r2, present));
        if (!present) {
          n = std::nullopt;
          return {};
        }
        size_t before = r2.remaining();
        Node node;
        QTRY(decode(r2, node));
        n = SharedNode(std::move(node), before - r2.remaining());
        return {};
      },
      kMaxTreeNodes, kTreeTooLarge,
      [&](const SharedNode& n) -> Status {
        const uint32_t x = at++;
        return n && suite_sizes ? check_sizes(*n, x) : Status{};
      });
}

}  // namespace

Status decode(ByteReader& r, RatchetTree& v) { return decode_tree(r, v, false); }

Status decode_suite_tree(ByteReader& r, RatchetTree& v) { return decode_tree(r, v, true); }

Result<RatchetTree> deserialize_suite_tree(ByteView in) {
  ByteReader r(in);
  RatchetTree tree;
  QTRY(decode_suite_tree(r, tree));
  QTRY(tls::expect_end(r));
  return tree;
}

}  // namespace quendrel::mls
