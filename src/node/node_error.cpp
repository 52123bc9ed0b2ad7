#include "node/node_error.h"

namespace quendrel::node {

NodeError NodeError::cannot_send(NodeState s) {
  std::string text = "cannot send in state ";
  text += node_state_name(s);
  return {Kind::kInvalidState, std::move(text)};
}

std::string fmt_node_error(const NodeError& e) {
  std::string out = e.kind == NodeError::Kind::kMls ? "mls: " : "invalid state: ";
  out += e.text;
  return out;
}

Error NodeError::to_error() const { return Error{fmt_node_error(*this)}; }

}  // namespace quendrel::node
