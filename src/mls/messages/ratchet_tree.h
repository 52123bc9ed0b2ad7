// The ratchet tree as it travels: a vector of optional nodes in array order,
// each a leaf or a parent. (The live tree of a group is the tree module's.)
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/leaf_node.h"

namespace quendrel::mls {

struct ParentNode {
  Bytes encryption_key;  // HPKEPublicKey
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};
void encode(ByteWriter& w, const ParentNode& v);
Status decode(ByteReader& r, ParentNode& v);

struct Node {
  std::variant<LeafNode, ParentNode> value;

  NodeType type() const { return value.index() == 0 ? NodeType::kLeaf : NodeType::kParent; }
  const LeafNode* leaf() const { return std::get_if<LeafNode>(&value); }
  const ParentNode* parent() const { return std::get_if<ParentNode>(&value); }
  LeafNode* leaf() { return std::get_if<LeafNode>(&value); }
  ParentNode* parent() { return std::get_if<ParentNode>(&value); }
  friend bool operator==(const Node&, const Node&) = default;
};
void encode(ByteWriter& w, const Node& v);
Status decode(ByteReader& r, Node& v);

// Structure only: node kinds are not checked against their positions here
// (that is validation of a received tree, done by the tree module).
using RatchetTree = std::vector<std::optional<Node>>;
void encode(ByteWriter& w, const RatchetTree& v);
Status decode(ByteReader& r, RatchetTree& v);

}  // namespace quendrel::mls
