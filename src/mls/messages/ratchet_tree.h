// The ratchet tree as it travels: a vector of optional nodes in array order,
// each a leaf or a parent. (The live tree of a group is the tree module's.)
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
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

// One node as trees hold it: never changed once made and shared by every
// tree that holds it, so copying a tree costs a pointer per node. It is one
// pointer wide and null for a blank node, so a run of blank nodes costs a
// pointer each.
class SharedNode {
 public:
  SharedNode() = default;
  SharedNode(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): a blank, as trees are written
  SharedNode(Node node);         // NOLINT(google-explicit-constructor)
  // A node whose encoding the caller has just read, `wire_size` bytes long.
  SharedNode(Node node, uint64_t wire_size);
  SharedNode(const SharedNode& o) noexcept;
  SharedNode(SharedNode&& o) noexcept : box_(std::exchange(o.box_, nullptr)) {}
  SharedNode& operator=(SharedNode o) noexcept {
    std::swap(box_, o.box_);
    return *this;
  }
  ~SharedNode();

  explicit operator bool() const { return box_ != nullptr; }
  const Node* get() const;
  // Bytes of the node's encoding (its type and body), 0 for a blank. Kept
  // with the node, so that a tree knows its encoded size without encoding
  // itself. A node too long to encode at all counts as kMaxVarint + 1.
  uint64_t wire_size() const;
  const Node& operator*() const { return *get(); }
  const Node* operator->() const { return get(); }
  // Equal nodes, or both blank.
  friend bool operator==(const SharedNode& a, const SharedNode& b);

 private:
  struct Box;
  Box* box_ = nullptr;
};

// Structure only: node kinds are not checked against their positions here
// (that is validation of a received tree, done by the tree module). A tree
// of more than kMaxTreeNodes entries is refused ("ratchet tree too large")
// before any entry is kept.
using RatchetTree = std::vector<SharedNode>;
void encode(ByteWriter& w, const RatchetTree& v);
Status decode(ByteReader& r, RatchetTree& v);
// A tree a group of this implementation's suite takes in (a Welcome's, one
// read back from the store): as decode, and a node whose keys or signature
// have another size than the suite's is refused too ("leaf 3: leaf
// signature has the wrong size") as it is read. A node of empty ones is a
// few bytes on the wire and a whole node in memory; one of the suite's
// sizes is over a hundred bytes.
Status decode_suite_tree(ByteReader& r, RatchetTree& v);
// decode_suite_tree over every byte of `in`.
Result<RatchetTree> deserialize_suite_tree(ByteView in);

}  // namespace quendrel::mls
