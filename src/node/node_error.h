// The failure of a node's send step. Its display is the text that
// qel_node_send_control leaves in LastError and that the clients wrap as
// "node: {}".
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "node/names.h"

namespace quendrel::node {

struct NodeError {
  enum class Kind : uint8_t { kMls, kInvalidState };

  Kind kind;
  // kMls: the group error's display; kInvalidState: what may not be done.
  std::string text;

  static NodeError mls(std::string group_error) { return {Kind::kMls, std::move(group_error)}; }
  static NodeError cannot_send(NodeState s);
  // The stream sent its last sequence number in this numbering run.
  static NodeError numbers_used_up(StreamType type, uint32_t stream_id);
  // The numbering restarted at a transition, and the group has not yet
  // moved past the epoch whose key sealed the numbers before.
  static NodeError awaiting_group_epoch(uint64_t group_epoch, uint64_t sealed_epoch);

  Error to_error() const;
};

// "mls: {}" or "invalid state: {}".
std::string fmt_node_error(const NodeError& e);

}  // namespace quendrel::node
