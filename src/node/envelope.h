// The frame envelope: the CBOR map that carries every frame between nodes.
// The codec checks only forms and widths; what the values must be (version,
// group id, epoch, payload size...) is the receiving node's to judge.
#pragma once

#include <cstdint>

#include "common/bytes.h"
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

// A map of 10 entries, or 11 when pf is not 0 (pf last). Cannot fail.
Bytes encode_frame(const FrameEnvelope& envelope);
// The same, appended to out (a sent frame's tag stands in front of it).
void append_frame(Bytes& out, const FrameEnvelope& envelope);

// Every key but "pf" is required. Fails with the text of a CodecError
// ("CBOR decode: ...").
Result<FrameEnvelope> decode_frame(ByteView bytes);

}  // namespace quendrel::node
