// The frame envelope: the CBOR map that carries every frame between nodes.
// The codec checks only forms and widths; what the values must be (version,
// group id, epoch, payload size...) is the receiving node's to judge.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/out_buffer.h"
#include "common/result.h"

namespace quendrel::node {

// Members bear the names of their CBOR keys and stand in wire order.
struct FrameEnvelope {
  uint8_t v = 0;     // protocol version
  Bytes gid;         // MLS group id
  uint64_t ep = 0;   // sender's epoch
  uint32_t tid = 0;  // sender's last applied transition id
  uint8_t st = 0;    // StreamType
  uint32_t sid = 0;  // stream id
  uint16_t fl = 0;   // flags
  uint32_t seq = 0;  // per-stream sequence number, also the seal nonce
  uint32_t psz = 0;  // payload size as the sender states it
  Bytes pl;          // sealed payload
  uint8_t pf = 0;    // PayloadFormat; left off the wire when 0

  bool operator==(const FrameEnvelope&) const = default;
};

// An envelope whose byte strings view memory held elsewhere: a received
// one, or one being sent (whose group id is the node's own).
struct FrameView {
  uint8_t v = 0;
  ByteView gid;
  uint64_t ep = 0;
  uint32_t tid = 0;
  uint8_t st = 0;
  uint32_t sid = 0;
  uint16_t fl = 0;
  uint32_t seq = 0;
  uint32_t psz = 0;
  ByteView pl;
  uint8_t pf = 0;
};

// A map of 10 entries, or 11 when pf is not 0 (pf last). Cannot fail.
Bytes encode_frame(const FrameEnvelope& envelope);

// The envelope written straight into its final buffer around a payload that
// is sealed into place afterwards: frame_size is the size of the encoding
// when "pl" holds sealed_size bytes (e.pl itself is not read), write_frame
// writes that encoding into out (exactly frame_size bytes) without the
// payload's bytes and returns their place. Once the place holds the payload,
// out equals encode_frame of the envelope with that payload.
size_t frame_size(const FrameView& e, size_t sealed_size);
std::span<uint8_t> write_frame(std::span<uint8_t> out, const FrameView& e, size_t sealed_size);

// frame_size and write_frame in one pass over the envelope, for a sender
// writing into the buffer it hands out: takes `prefix` bytes (the caller's
// to write) and the frame from out, writes the frame after the prefix, and
// returns the whole and the payload's place. The second sizing pass of
// frame_size and write_frame took 12 ns of a 160-byte frame's road.
struct TakenFrame {
  std::span<uint8_t> whole;
  std::span<uint8_t> payload;
};
TakenFrame take_frame(OutBuffer& out, size_t prefix, const FrameView& e, size_t sealed_size);

// The view of an envelope's byte strings.
FrameView view_of(const FrameEnvelope& e);

// Every key but "pf" is required. Fails with the text of a CodecError
// ("CBOR decode: ...").
Result<FrameEnvelope> decode_frame(ByteView bytes);

// decode_frame's outcome for every input, the same values or the same
// failure, as a view: of `bytes` itself for an envelope in the form a node
// writes (keys in wire order, definite lengths, no tags), read without a
// copy; of `storage`, which decode_frame fills, for any other form.
Result<FrameView> decode_frame_view(ByteView bytes, FrameEnvelope& storage);

}  // namespace quendrel::node
