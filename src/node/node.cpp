#include "node/node.h"

namespace quendrel::node {

namespace {

bool move_allowed(NodeState from, NodeState to) {
  using S = NodeState;
  switch (from) {
    case S::kIdle:
      return to == S::kConnecting || to == S::kFailed;
    case S::kConnecting:
      return to == S::kEstablishingGroup;
    case S::kEstablishingGroup:
      return to == S::kActive || to == S::kFailed;
    case S::kActive:
      return to == S::kResyncing;
    case S::kResyncing:
      return to == S::kActive || to == S::kFailed;
    case S::kFailed:
      return false;
  }
  return false;
}

}  // namespace

void Node::set_state(NodeState next) {
  if (next == state_) return;
  const NodeState from = state_;
  state_ = move_allowed(from, next) ? next : NodeState::kFailed;
  push_event(StateChanged{from, state_});
}

std::vector<NodeEvent> Node::take_events() {
  std::vector<NodeEvent> out;
  out.swap(events_);
  return out;
}

void Node::report_error(ErrorCode code, std::string reason, ErrorClass error_class, bool retryable,
                        bool fatal) {
  if (auto row = error_info(code)) {
    error_class = row->error_class;
    retryable = row->retryable;
    fatal = row->fatal;
  }
  push_event(ErrorRaised{code, error_class, retryable, fatal, std::move(reason)});
  if (fatal) {
    // Past the transition table: a fatal fault ends the node from any state.
    const NodeState from = state_;
    state_ = NodeState::kFailed;
    push_event(StateChanged{from, NodeState::kFailed});
  }
}

void Node::report_error_default(ErrorCode code, std::string reason) {
  report_error(code, std::move(reason), 4, false, false);
}

void Node::report_error_text(ErrorCode code, std::string reason, ErrorClass error_class, bool fatal) {
  report_error(code, std::move(reason), error_class, false, fatal);
}

void Node::report_control_error(std::string reason) {
  push_event(ErrorRaised{ERR_STREAM_POLICY_VIOLATION, 4, false, false, std::move(reason)});
}

void Node::apply_transition(uint32_t tid) {
  ++epoch_;
  last_transition_id_ = tid;
  pending_transition_id_ = 0;
  prepare_owner_.reset();
  // Fresh maps rather than clear(): the old buckets go with the old epoch.
  send_seq_ = {};
  replay_marks_ = {};
  push_event(EpochAdvanced{epoch_, tid});
}

void Node::bootstrap_creator(uint64_t epoch) {
  set_state(NodeState::kConnecting);
  set_state(NodeState::kEstablishingGroup);
  epoch_ = epoch;
  set_state(NodeState::kActive);
}

void Node::bootstrap_joiner(uint64_t epoch, uint32_t tid) {
  set_state(NodeState::kConnecting);
  set_state(NodeState::kEstablishingGroup);
  epoch_ = epoch;
  if (tid != 0) pending_transition_id_ = tid;
  set_state(NodeState::kActive);
}

uint32_t Node::next_send_seq(StreamType type, uint32_t stream_id) {
  uint32_t& last = send_seq_[stream_key(static_cast<uint8_t>(type), stream_id)];
  ++last;  // an absent entry starts at 0, so the first number is 1
  return last;
}

uint32_t Node::replay_mark(uint8_t stream_type, uint32_t stream_id) const {
  auto it = replay_marks_.find(stream_key(stream_type, stream_id));
  return it == replay_marks_.end() ? 0 : it->second;
}

void Node::set_replay_mark(uint8_t stream_type, uint32_t stream_id, uint32_t seq) {
  replay_marks_[stream_key(stream_type, stream_id)] = seq;
}

}  // namespace quendrel::node
