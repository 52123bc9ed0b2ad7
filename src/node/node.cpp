#include "node/node.h"

#include <algorithm>
#include <limits>

#include "common/result.h"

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

void Node::clear_events() {
  for (NodeEvent& event : events_) {
    if (auto* p = std::get_if<PayloadReceived>(&event); p && p->plaintext.capacity() <= kKeptPayloadCapacity) {
      payload_buffer_ = std::move(p->plaintext);
    }
  }
  if (events_.capacity() > kKeptEventCapacity) {
    std::vector<NodeEvent>().swap(events_);
  } else {
    events_.clear();
  }
}

namespace {

// The event of an error, the code's row deciding class and flags.
ErrorRaised error_event(ErrorCode code, std::string reason, ErrorClass error_class, bool retryable, bool fatal) {
  if (auto row = error_info(code)) {
    error_class = row->error_class;
    retryable = row->retryable;
    fatal = row->fatal;
  }
  return ErrorRaised{code, error_class, retryable, fatal, std::move(reason)};
}

}  // namespace

void Node::report_error(ErrorCode code, std::string reason, ErrorClass error_class, bool retryable,
                        bool fatal) {
  ErrorRaised event = error_event(code, std::move(reason), error_class, retryable, fatal);
  fatal = event.fatal;
  push_event(std::move(event));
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

void Node::report_unopened(ErrorCode code, std::string reason, ErrorClass error_class, bool fatal) {
  push_event(error_event(code, std::move(reason), error_class, false, fatal));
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
  // The numbers start again at 1 under whatever key the group holds now:
  // until the group has moved past every epoch that sealed the numbers
  // before, a send would repeat a key and nonce.
  if (run_sealed_epoch_) send_floor_ = std::max(send_floor_.value_or(0), *run_sealed_epoch_);
  run_sealed_epoch_.reset();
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

std::optional<uint32_t> Node::next_send_seq(StreamType type, uint32_t stream_id) {
  uint32_t& last = send_seq_[stream_key(static_cast<uint8_t>(type), stream_id)];
  // Wrapping to 0 and on would seal again under nonces already used.
  if (last == std::numeric_limits<uint32_t>::max()) return std::nullopt;
  ++last;  // an absent entry starts at 0, so the first number is 1
  return last;
}

void Node::note_sealed_under(uint64_t group_epoch) {
  run_sealed_epoch_ = std::max(run_sealed_epoch_.value_or(0), group_epoch);
}

uint32_t Node::replay_mark(uint8_t stream_type, uint32_t stream_id) const {
  if (stream_type > kMaxStreamType) return 0;
  const auto& marks = replay_marks_[stream_type];
  auto it = marks.find(stream_id);
  return it == marks.end() ? 0 : it->second;
}

void Node::set_replay_mark(uint8_t stream_type, uint32_t stream_id, uint32_t seq) {
  if (stream_type > kMaxStreamType) fatal("replay mark for an unknown stream type");
  auto& marks = replay_marks_[stream_type];
  auto it = marks.find(stream_id);
  if (it != marks.end()) {
    it->second = seq;
    return;
  }
  // The receiver refuses a new stream past the cap before it opens a frame.
  if (marks.size() >= kMaxReceiveStreamsPerType) fatal("receive streams past their cap");
  marks.emplace(stream_id, seq);
}

}  // namespace quendrel::node
