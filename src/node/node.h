// One member's protocol state in one group session: its ids and epoch, the
// transition bookkeeping, per-stream send numbers and receive marks, and the
// queue of events that tells the host what happened.
//
// A Node is a plain object: every operation runs inside an exported call that
// holds the node's mutex, so nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/error_codes.h"
#include "node/names.h"
#include "node/node_event.h"

namespace quendrel::node {

inline constexpr size_t kGroupIdSize = 16;
using GroupId = std::array<uint8_t, kGroupIdSize>;

// Receive streams a node keeps a replay mark for, per stream type, within one
// epoch. Each member sends on exactly one stream of each type (its node id
// times 100 plus the type's offset), so a group of N members fills at most N
// per type; the MLS group size limit is at least 2^15 members, and this is
// twice that. A frame that would open one more stream is refused. At the cap
// the marks of one node take 3.0 MiB per stream type: a tree node of 40
// bytes each, 48 with glibc's chunk header.
inline constexpr size_t kMaxReceiveStreamsPerType = 65536;

class Node {
 public:
  // Reaches the numbering state of a node in tests (a stream near its last
  // number cannot be reached by sending).
  friend struct NodeTestAccess;

  Node(uint32_t node_id, const GroupId& group_id) : group_id_(group_id), node_id_(node_id) {}

  uint32_t node_id() const { return node_id_; }
  const GroupId& group_id() const { return group_id_; }
  uint64_t epoch() const { return epoch_; }
  uint32_t last_transition_id() const { return last_transition_id_; }
  uint32_t pending_transition_id() const { return pending_transition_id_; }
  std::optional<uint32_t> prepare_owner() const { return prepare_owner_; }
  NodeState state() const { return state_; }

  // Sets the epoch and nothing else: send numbers and marks go on.
  void set_epoch(uint64_t epoch) { epoch_ = epoch; }
  void set_pending_transition_id(uint32_t tid) { pending_transition_id_ = tid; }
  void set_prepare_owner(std::optional<uint32_t> owner) { prepare_owner_ = owner; }

  // A checked state move: the same state does nothing; a move outside the
  // transition table ends in FAILED (reported as old -> FAILED).
  void set_state(NodeState next);

  void push_event(NodeEvent event) { events_.push_back(std::move(event)); }
  // The whole queue, oldest first; the node keeps none of it.
  std::vector<NodeEvent> take_events();
  const std::vector<NodeEvent>& events() const { return events_; }
  // Empties the queue after its events() were read. Between two drains the
  // queue mostly holds one or two events; their storage stays for the next
  // frame instead of being allocated anew for each, unless a burst grew it
  // past kKeptEventCapacity.
  void clear_events();
  static constexpr size_t kKeptEventCapacity = 16;

  // The buffer to open the next payload into: the one a drained payload
  // event held (its bytes already handed out), or an empty one. Allocating
  // and zeroing a new buffer for every frame and freeing it after the drain
  // cost about 20 ns of a 160-byte frame's road, more for larger ones; the
  // room kept is at most kKeptPayloadCapacity bytes.
  Bytes take_payload_buffer() { return std::move(payload_buffer_); }
  static constexpr size_t kKeptPayloadCapacity = 64 * 1024;

  // Error-event builders. A code with a row in the ERR_* table takes its
  // class and flags from the row; the given ones stand only for codes
  // without a row. A fatal error moves the node to FAILED at once, whatever
  // its state, and queues that change right after the error.
  void report_error(ErrorCode code, std::string reason, ErrorClass error_class, bool retryable,
                    bool fatal);
  void report_error_default(ErrorCode code, std::string reason);
  void report_error_text(ErrorCode code, std::string reason, ErrorClass error_class, bool fatal);
  // The error event of a frame refused before it was opened, flags as above
  // (fatal included, for the host to weigh), without any move to FAILED:
  // anyone can build such a frame, so it says nothing about this node.
  void report_unopened(ErrorCode code, std::string reason, ErrorClass error_class, bool fatal);
  // A refused control payload: code 8, class 4, neither retryable nor fatal,
  // no table lookup and no state change.
  void report_control_error(std::string reason);

  // Moves to the next epoch (wrapping at 2^64), records tid as applied,
  // forgets any pending transition, restarts every stream's numbering and
  // marks, and queues epoch_advanced. The state is left as it is. Sends wait
  // from here for a group epoch past the ones the old numbers sealed under
  // (send_floor).
  void apply_transition(uint32_t tid);

  void bootstrap_creator(uint64_t epoch);
  // As the creator, and takes tid as pending when it is not 0.
  void bootstrap_joiner(uint64_t epoch, uint32_t tid);

  // The stream's next sequence number (1 for a new stream), stored at once;
  // none, and nothing stored, once the stream has sent 4294967295 in this
  // numbering run: the next would repeat a nonce.
  std::optional<uint32_t> next_send_seq(StreamType type, uint32_t stream_id);

  // Sends of the current numbering run are refused while the group's epoch
  // is at or below this one: apply_transition restarted the numbers, and the
  // runs before sealed numbers under keys of epochs up to it. None while no
  // earlier run sealed anything.
  std::optional<uint64_t> send_floor() const { return send_floor_; }
  // Records that a frame of the current run was sealed under the group's
  // epoch `group_epoch` (an MLS epoch, not the node's own).
  void note_sealed_under(uint64_t group_epoch);

  // Highest sequence number accepted on a received stream; 0 when none.
  uint32_t replay_mark(uint8_t stream_type, uint32_t stream_id) const;
  // Raises (or first sets) a stream's mark. stream_type is at most
  // kMaxStreamType; a new stream needs room below the cap.
  void set_replay_mark(uint8_t stream_type, uint32_t stream_id, uint32_t seq);
  // Received streams of a type that hold a mark in this epoch.
  size_t receive_streams(uint8_t stream_type) const { return replay_marks_[stream_type].size(); }

 private:
  static uint64_t stream_key(uint8_t type, uint32_t stream_id) { return (uint64_t{type} << 32) | stream_id; }

  std::vector<NodeEvent> events_;
  Bytes payload_buffer_;
  std::optional<uint32_t> prepare_owner_;
  std::unordered_map<uint64_t, uint32_t> send_seq_;  // last number sent per own stream
  // Highest number accepted per received stream, by stream type. A tree
  // rather than a hash table: stream ids are the peers' choice, and no
  // choice of them slows a lookup.
  std::array<std::map<uint32_t, uint32_t>, kMaxStreamType + 1> replay_marks_;
  std::optional<uint64_t> run_sealed_epoch_;  // newest group epoch the current run sealed under
  std::optional<uint64_t> send_floor_;
  GroupId group_id_;
  uint64_t epoch_ = 0;
  uint32_t node_id_;
  uint32_t last_transition_id_ = 0;
  uint32_t pending_transition_id_ = 0;
  NodeState state_ = NodeState::kIdle;
};

}  // namespace quendrel::node
