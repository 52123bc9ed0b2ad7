// The audio payload record and its codecs in the three payload formats.
#pragma once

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
Bytes encode_vux_payload_cbor(const VuxPayload& payload);

// Failures are always Decode errors ("CBOR decode: ..."), in every format;
// a FlatBuffers field outside the buffer reads "CBOR decode: flatbuffers
// field error".
Result<VuxPayload> decode_vux_payload(ByteView bytes, PayloadFormat format);
Result<VuxPayload> decode_vux_payload_cbor(ByteView bytes);

}  // namespace quendrel::clients
