#include "mls/messages/ratchet_tree.h"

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

void encode(ByteWriter& w, const RatchetTree& v) {
  tls::write_vector_of(w, v, [](ByteWriter& w2, const std::optional<Node>& n) { tls::write_optional(w2, n); });
}

Status decode(ByteReader& r, RatchetTree& v) {
  return tls::read_vector_of(r, v, [](ByteReader& r2, std::optional<Node>& n) { return tls::read_optional(r2, n); });
}

}  // namespace quendrel::mls
