// The audio payload record and its codecs in the three payload formats.
#pragma once

#include <cstddef>
#include <cstdint>

#include "clients/wire/payload_format.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::clients {

struct VuxPayload {
  uint32_t media_source_id = 0;
  uint32_t rtp_sequence = 0;
  uint64_t rtp_timestamp = 0;
  uint32_t key_phase = 0;
  Bytes opus_frame;

  bool operator==(const VuxPayload&) const = default;
};

// Never fails; every combination of values encodes.
Bytes encode_vux_payload(const VuxPayload& payload, PayloadFormat format);
// The same record with opus_frame in place of payload.opus_frame (which is
// not read): a sender encodes the host's frame without copying it first.
Bytes encode_outgoing_vux_payload(const VuxPayload& payload, ByteView opus_frame, PayloadFormat format);
Bytes encode_vux_payload_cbor(const VuxPayload& payload);

// What an accept judges and reports of a received payload: its numbers and
// the length of its frame, read without a copy of the frame.
struct VuxPayloadHead {
  uint32_t media_source_id = 0;
  uint32_t rtp_sequence = 0;
  uint64_t rtp_timestamp = 0;
  uint32_t key_phase = 0;
  size_t opus_frame_size = 0;
};

// Failures are always Decode errors ("CBOR decode: ..."), in every format;
// a FlatBuffers field outside the buffer reads "CBOR decode: flatbuffers
// field error".
Result<VuxPayload> decode_vux_payload(ByteView bytes, PayloadFormat format);
Result<VuxPayload> decode_vux_payload_cbor(ByteView bytes);
// decode_vux_payload's outcome (the same failures) as a head.
Result<VuxPayloadHead> decode_vux_payload_head(ByteView bytes, PayloadFormat format);

}  // namespace quendrel::clients
