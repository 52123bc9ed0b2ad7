// Sending: every frame a node sends, on any stream, is numbered, sealed and
// wrapped in a FrameEnvelope by node_send.
//
// For the payload clients, one call does the whole send of a payload:
//
//   // node and session are locked by the caller (client, node, MLS order).
//   Result<SentFrame> sent = send_payload(node, cipher, tag, StreamType::kAudio, encoded, format);
//   if (!sent.ok()) set_last_error("node: " + sent.error().message);
//   else return to_buffer(sent->bytes);  // tag, then the envelope
//
// The error text is the NodeError display: "invalid state: cannot send in
// state IDLE" (nothing consumed) or "mls: {group error}" (the sequence
// number stays consumed).
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/out_buffer.h"
#include "common/result.h"
#include "node/frame_cipher.h"
#include "node/names.h"
#include "node/node.h"

namespace quendrel::node {

// What a send function hands back to the host: the caller's tag as 4 bytes
// little-endian, then the CBOR envelope. The host sends the envelope alone.
struct SentFrame {
  Bytes bytes;

  uint32_t tag() const;
  ByteView envelope() const { return ByteView(bytes).subspan(4); }
};

// A sender's stream id: node_id * 100 (wrapping in 32 bits) plus 0 for
// control, 1 for text, 2 for audio, 3 for signal.
uint32_t stream_id_of(uint32_t node_id, StreamType type);

// "fl" of the payload streams: audio 0x01, text and signal 0x07. Never the
// transition-binding bit 0x10.
uint16_t payload_flags(StreamType type);

// Control frames: 0x1B for the transition opcodes 1..3, 0x0B for the rest.
uint16_t control_flags(ControlOpcode op);

// Sends one frame, writing the tag and the envelope straight into out (the
// buffer the host receives; the payload is sealed into its place there).
// Only ESTABLISHING_GROUP, ACTIVE and RESYNCING may send. format is the
// PayloadFormat written as "pf" (left off the wire when 0). Both node and
// cipher must be locked by the caller. On failure out holds nothing to use.
Status node_send(Node& node, FrameCipher& cipher, uint32_t tag, StreamType type, uint32_t stream_id,
                 uint16_t flags, ByteView payload, uint8_t format, OutBuffer& out);

// node_send on a payload stream (audio, text or signal) of this node, with
// the stream id and flags the stream always uses.
Status send_payload(Node& node, FrameCipher& cipher, uint32_t tag, StreamType type, ByteView payload,
                    uint8_t format, OutBuffer& out);

// Builds a ControlRequest from this node and sends it on the control stream.
// PrepareTransition takes tid as pending and AbortTransition drops the
// pending one, before the send and whether or not it succeeds. op must be
// one of the ten opcodes (the export refuses others first).
Status send_control(Node& node, FrameCipher& cipher, uint32_t tag, ControlOpcode op, uint32_t tid,
                    uint32_t request_id, ByteView args, OutBuffer& out);

// Runs send(out) -> Status into a new SentFrame, for callers that keep the
// frame themselves:
//   Result<SentFrame> sent = sent_frame([&](OutBuffer& out) {
//     return send_payload(node, cipher, tag, StreamType::kAudio, payload, 0, out);
//   });
template <class Send>
Result<SentFrame> sent_frame(Send&& send) {
  SentFrame frame;
  BytesOut out(frame.bytes);
  QTRY(send(out));
  return frame;
}

// The same three sends into a new SentFrame.
Result<SentFrame> node_send(Node& node, FrameCipher& cipher, uint32_t tag, StreamType type, uint32_t stream_id,
                            uint16_t flags, ByteView payload, uint8_t format);
Result<SentFrame> send_payload(Node& node, FrameCipher& cipher, uint32_t tag, StreamType type, ByteView payload,
                               uint8_t format);
Result<SentFrame> send_control(Node& node, FrameCipher& cipher, uint32_t tag, ControlOpcode op, uint32_t tid,
                               uint32_t request_id, ByteView args);

}  // namespace quendrel::node
