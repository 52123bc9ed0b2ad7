/*
 * Builds the display texts of a node's send failures: each builder gives an invalid-state
 * NodeError naming the state, stream or epochs, and fmt_node_error prefixes the text by kind for
 * to_error.
 */
#include "node/node_error.h"

namespace quendrel::node {

NodeError NodeError::cannot_send(NodeState s) {
  std::string text = "cannot send in state ";
  text += node_state_name(s);
  return {Kind::kInvalidState, std::move(text)};
}

NodeError NodeError::numbers_used_up(StreamType type, uint32_t stream_id) {
  std::string text = "sequence numbers of the ";
  text += stream_type_name(type);
  text += " stream " + std::to_string(stream_id) + " are used up until the next transition";
  return {Kind::kInvalidState, std::move(text)};
}

// Both numbers are group epochs: with the group at 5 and the floor at 5, the text reads "at epoch
// 5, not past epoch 5".
NodeError NodeError::awaiting_group_epoch(uint64_t group_epoch, uint64_t sealed_epoch) {
  return {Kind::kInvalidState, "sequence numbers restarted at a transition, but the group is at epoch " +
                                   std::to_string(group_epoch) + ", not past epoch " + std::to_string(sealed_epoch) +
                                   " whose key sealed the numbers before: merge the commit first"};
}

std::string fmt_node_error(const NodeError& e) {
  // Only kMls gets "mls: "; any other kind reads as "invalid state: ".
  std::string out = e.kind == NodeError::Kind::kMls ? "mls: " : "invalid state: ";
  out += e.text;
  return out;
}

Error NodeError::to_error() const { return Error{fmt_node_error(*this)}; }

}  // namespace quendrel::node
