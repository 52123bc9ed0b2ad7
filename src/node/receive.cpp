#include "node/receive.h"

#include <algorithm>
#include <limits>
#include <string>

#include "codec/codec_error.h"
#include "node/control_request.h"
#include "node/envelope.h"
#include "node/send.h"

namespace quendrel::node {

namespace {

constexpr uint16_t kTransitionBound = 0x10;

// The first 16 bytes of a received group id, short ones padded with zeros.
bool same_group(ByteView gid, const GroupId& ours) {
  GroupId theirs{};
  std::copy_n(gid.begin(), std::min(gid.size(), theirs.size()), theirs.begin());
  return theirs == ours;
}

// The envelope checks in their fixed order; false when one refused the
// frame (its events are queued). None of them has opened the frame, and
// anyone can write an envelope, so none moves the node to FAILED: the
// version and group errors keep their fatal flag for the host to weigh.
bool admit(Node& node, const FrameView& e) {
  if (e.v != 1) {
    node.report_unopened(ERR_UNSUPPORTED_VERSION, "version != 1", 5, true);
    return false;
  }
  if (!same_group(e.gid, node.group_id())) {
    node.report_unopened(ERR_UNKNOWN_GROUP, "group_id", 3, true);
    return false;
  }
  if (e.ep != node.epoch()) {
    node.report_error(ERR_EPOCH_MISMATCH, "got " + std::to_string(e.ep) + ", expected " + std::to_string(node.epoch()),
                      3, true, false);
    // A member that moved on (or stayed behind): resync. Only an ACTIVE node
    // has something to resync; other states stay as they are.
    if (node.state() == NodeState::kActive) node.set_state(NodeState::kResyncing);
    return false;
  }
  if (e.psz != e.pl.size()) {
    node.report_error(ERR_STREAM_POLICY_VIOLATION, "payload size: " + std::string(codec::kLengthMismatchText), 4,
                      false, false);
    return false;
  }
  if (e.st > kMaxStreamType) {
    node.report_error_text(ERR_STREAM_POLICY_VIOLATION, "unknown stream_type", 4, false);
    return false;
  }
  if (e.st != static_cast<uint8_t>(StreamType::kControl) && (e.fl & kTransitionBound) != 0 &&
      e.tid != node.last_transition_id()) {
    node.report_error_default(ERR_TRANSITION_MISMATCH, "got tid=" + std::to_string(e.tid) + ", expected " +
                                                           std::to_string(node.last_transition_id()));
    return false;
  }
  const uint32_t mark = node.replay_mark(e.st, e.sid);
  if (e.seq <= mark) {
    std::string reason = "st=";
    reason += stream_type_name(static_cast<StreamType>(e.st));
    reason += " sid=" + std::to_string(e.sid) + " seq=" + std::to_string(e.seq) + " hw=" + std::to_string(mark);
    node.report_error_default(ERR_REPLAY_DETECTED, std::move(reason));
    return false;
  }
  // A new stream past the cap: refused before the work of opening it, and
  // leaving nothing behind. The streams that hold a mark go on.
  if (mark == 0 && node.receive_streams(e.st) >= kMaxReceiveStreamsPerType) {
    std::string reason = "too many ";
    reason += stream_type_name(static_cast<StreamType>(e.st));
    reason += " streams in this epoch (limit " + std::to_string(kMaxReceiveStreamsPerType) + ")";
    node.report_error_default(ERR_STREAM_POLICY_VIOLATION, std::move(reason));
    return false;
  }
  return true;
}

void refuse_control_tid(Node& node, const ControlRequest& r) {
  std::string reason = "control tid=" + std::to_string(r.tid) + " not valid for ";
  reason += opcode_name(static_cast<ControlOpcode>(r.op));
  reason += " (last=" + std::to_string(node.last_transition_id()) +
            ", pending=" + std::to_string(node.pending_transition_id()) + ")";
  // Code 4 has a row (class 3, retryable), which decides.
  node.report_error_default(ERR_TRANSITION_MISMATCH, std::move(reason));
}

// The coordinator claim is recognised by its bytes alone (key 0 mapped to
// true), wherever they stand in the args; the args are never decoded.
bool holds_coordinator_claim(const Bytes& args) {
  static constexpr uint8_t kClaim[] = {0x00, 0xF5};
  return std::search(args.begin(), args.end(), std::begin(kClaim), std::end(kClaim)) != args.end();
}

// Applies the request's effect; false when a transition request names a tid
// it may not (the request is then refused without a control event).
bool apply_control(Node& node, const ControlRequest& r) {
  const uint32_t pending = node.pending_transition_id();
  const bool names_pending = pending != 0 && pending == r.tid;
  switch (static_cast<ControlOpcode>(r.op)) {
    case ControlOpcode::kPrepareTransition: {
      if (r.tid <= node.last_transition_id() || (pending != 0 && pending != r.tid)) return false;
      if (pending == 0) {
        node.set_pending_transition_id(r.tid);
        node.set_prepare_owner(r.sid);
      } else if (r.sid < node.prepare_owner().value_or(std::numeric_limits<uint32_t>::max())) {
        // Of several announcers of one transition, the lowest id owns it.
        node.set_prepare_owner(r.sid);
      }
      return true;
    }
    case ControlOpcode::kReadyForTransition:
      return names_pending;
    case ControlOpcode::kExecuteTransition:
      if (!names_pending) return false;
      node.set_prepare_owner(std::nullopt);
      node.apply_transition(pending);
      return true;
    case ControlOpcode::kAbortTransition:
      if (!names_pending) return false;
      node.set_prepare_owner(std::nullopt);
      node.set_pending_transition_id(0);
      return true;
    case ControlOpcode::kGroupStateDigestResponse:
      // The one way back from a resync.
      if (node.state() == NodeState::kResyncing) node.set_state(NodeState::kActive);
      return true;
    case ControlOpcode::kCapabilitiesAdvertise:
      if (holds_coordinator_claim(r.args)) node.push_event(CoordinatorClaim{r.sid});
      return true;
    case ControlOpcode::kGroupStateDigestRequest:
    case ControlOpcode::kReportInvalidCommit:
    case ControlOpcode::kAck:
    case ControlOpcode::kNack:
      return true;
  }
  return true;
}

// One decoded control request: refused opcodes and tids, or its effect and
// its control event.
void on_request(Node& node, ControlRequest& r) {
  if (!is_known_opcode(r.op)) {
    node.report_control_error("unknown opcode");
    return;
  }
  if (!apply_control(node, r)) {
    refuse_control_tid(node, r);
    return;
  }
  node.push_event(ControlReceived{r.sid, static_cast<ControlOpcode>(r.op), r.tid, r.rid, std::move(r.args)});
}

// An opened control frame. The seal covers the payload but not the envelope
// (the nonce is the sequence number alone, the key one per stream type), so
// anyone can resend a genuine frame under another envelope "sid": by that
// field alone it would count as a new stream and apply again. The request's
// own "sid" is sealed; the frame stands only on its sender's control stream,
// so the mark raised is always the sender's. A payload that does not decode
// names no sender and raises no mark.
void on_control_frame(Node& node, const FrameView& e, ByteView payload) {
  Result<ControlRequest> decoded = decode_control(payload);
  if (!decoded.ok()) {
    node.report_control_error("control decode");
    return;
  }
  ControlRequest& r = decoded.value();
  const uint32_t sender_stream = stream_id_of(r.sid, StreamType::kControl);
  if (e.sid != sender_stream) {
    node.report_control_error("control from sender " + std::to_string(r.sid) + " on stream " + std::to_string(e.sid) +
                              ", not its own " + std::to_string(sender_stream));
    return;
  }
  node.set_replay_mark(e.st, e.sid, e.seq);
  on_request(node, r);
}

}  // namespace

void on_control(Node& node, ByteView payload) {
  Result<ControlRequest> decoded = decode_control(payload);
  if (!decoded.ok()) {
    node.report_control_error("control decode");
    return;
  }
  on_request(node, decoded.value());
}

void on_wire(Node& node, FrameCipher& cipher, ByteView data) {
  // The envelope's byte strings view the input, or this envelope when the
  // input is in another form than a node writes.
  FrameEnvelope storage;
  Result<FrameView> decoded = decode_frame_view(data, storage);
  if (!decoded.ok()) {
    node.report_error(ERR_STREAM_POLICY_VIOLATION, "frame decode: " + decoded.error().message, 4, false, false);
    return;
  }
  const FrameView& e = decoded.value();
  if (!admit(node, e)) return;

  Bytes plaintext = node.take_payload_buffer();
  Status opened = cipher.open_into(e.st, e.seq, e.pl, plaintext);
  if (!opened.ok()) {
    // The mark stays: the genuine frame with this number may still come.
    node.report_error(ERR_DECRYPT_FAILED, "aead open: " + opened.error().message, 2, true, false);
    return;
  }
  if (e.st == static_cast<uint8_t>(StreamType::kControl)) {
    on_control_frame(node, e, plaintext);
    return;
  }
  node.set_replay_mark(e.st, e.sid, e.seq);
  node.push_event(PayloadReceived{static_cast<StreamType>(e.st), e.sid, e.seq, e.fl,
                                  static_cast<uint8_t>(e.pf < 3 ? e.pf : 0), std::move(plaintext)});
}

}  // namespace quendrel::node
