#include "node/send.h"

#include "node/control_request.h"
#include "node/envelope.h"
#include "node/node_error.h"

namespace quendrel::node {

namespace {

// A sent frame starts with the caller's tag, 4 bytes little-endian.
constexpr size_t kTagSize = 4;

}  // namespace

uint32_t SentFrame::tag() const {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

uint32_t stream_id_of(uint32_t node_id, StreamType type) {
  uint32_t offset = 0;
  switch (type) {
    case StreamType::kControl:
      offset = 0;
      break;
    case StreamType::kText:
      offset = 1;
      break;
    case StreamType::kAudio:
      offset = 2;
      break;
    case StreamType::kSignal:
      offset = 3;
      break;
  }
  return node_id * 100u + offset;
}

uint16_t payload_flags(StreamType type) { return type == StreamType::kAudio ? 0x01 : 0x07; }

uint16_t control_flags(ControlOpcode op) { return static_cast<uint16_t>(op) <= 3 ? 0x1B : 0x0B; }

Status node_send(Node& node, FrameCipher& cipher, uint32_t tag, StreamType type, uint32_t stream_id,
                 uint16_t flags, ByteView payload, uint8_t format, OutBuffer& out) {
  const NodeState s = node.state();
  if (s != NodeState::kEstablishingGroup && s != NodeState::kActive && s != NodeState::kResyncing)
    return NodeError::cannot_send(s).to_error();

  // After a transition the numbers start again at 1, but the key is the
  // group's: until the group has merged past the epochs that sealed the
  // numbers before, the same numbers would seal under the same key again.
  // Refused before a number is drawn.
  const uint64_t group_epoch = cipher.epoch();
  if (auto floor = node.send_floor(); floor && group_epoch <= *floor)
    return NodeError::awaiting_group_epoch(group_epoch, *floor).to_error();

  // Drawn before sealing and never given back: a number that met a failed
  // seal is not reused under the same key. None is left once the stream has
  // used 4294967295; wrapping would repeat nonces.
  const std::optional<uint32_t> seq = node.next_send_seq(type, stream_id);
  if (!seq) return NodeError::numbers_used_up(type, stream_id).to_error();

  const size_t sealed_size = payload.size() + FrameCipher::kSealOverhead;
  FrameView e;
  e.v = 1;
  e.gid = node.group_id();
  e.ep = node.epoch();
  e.tid = node.last_transition_id();
  e.st = static_cast<uint8_t>(type);
  e.sid = stream_id;
  e.fl = flags;
  e.seq = *seq;
  e.psz = static_cast<uint32_t>(sealed_size);
  e.pf = format;

  // The tag, then the envelope, written once into the caller's buffer; the
  // payload is sealed straight into its place inside the envelope.
  const TakenFrame frame = take_frame(out, kTagSize, e, sealed_size);
  for (size_t i = 0; i < kTagSize; ++i) frame.whole[i] = static_cast<uint8_t>(tag >> (8 * i));
  Status s_sealed = cipher.seal_into(static_cast<uint8_t>(type), *seq, payload, frame.payload);
  if (!s_sealed.ok()) return NodeError::mls(std::move(s_sealed).error().message).to_error();
  node.note_sealed_under(group_epoch);
  return {};
}

Status send_payload(Node& node, FrameCipher& cipher, uint32_t tag, StreamType type, ByteView payload,
                    uint8_t format, OutBuffer& out) {
  return node_send(node, cipher, tag, type, stream_id_of(node.node_id(), type), payload_flags(type), payload,
                   format, out);
}

Status send_control(Node& node, FrameCipher& cipher, uint32_t tag, ControlOpcode op, uint32_t tid,
                    uint32_t request_id, ByteView args, OutBuffer& out) {
  // The sender's own bookkeeping stands even when the send is refused below.
  if (op == ControlOpcode::kPrepareTransition) node.set_pending_transition_id(tid);
  if (op == ControlOpcode::kAbortTransition) node.set_pending_transition_id(0);

  ControlRequest request;
  request.op = static_cast<uint16_t>(op);
  request.rid = request_id;
  request.sid = node.node_id();
  request.tid = tid;
  request.alen = static_cast<uint32_t>(args.size());
  request.args = to_bytes(args);
  return node_send(node, cipher, tag, StreamType::kControl, stream_id_of(node.node_id(), StreamType::kControl),
                   control_flags(op), encode_control(request), 0, out);
}

Result<SentFrame> node_send(Node& node, FrameCipher& cipher, uint32_t tag, StreamType type, uint32_t stream_id,
                            uint16_t flags, ByteView payload, uint8_t format) {
  return sent_frame(
      [&](OutBuffer& out) { return node_send(node, cipher, tag, type, stream_id, flags, payload, format, out); });
}

Result<SentFrame> send_payload(Node& node, FrameCipher& cipher, uint32_t tag, StreamType type, ByteView payload,
                               uint8_t format) {
  return sent_frame([&](OutBuffer& out) { return send_payload(node, cipher, tag, type, payload, format, out); });
}

Result<SentFrame> send_control(Node& node, FrameCipher& cipher, uint32_t tag, ControlOpcode op, uint32_t tid,
                               uint32_t request_id, ByteView args) {
  return sent_frame(
      [&](OutBuffer& out) { return send_control(node, cipher, tag, op, tid, request_id, args, out); });
}

}  // namespace quendrel::node
