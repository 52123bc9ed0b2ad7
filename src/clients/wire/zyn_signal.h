// The signalling payload record and its codecs in the three payload formats.
#pragma once

#include <cstdint>

#include "clients/wire/payload_format.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::clients {

struct ZynSignal {
  uint32_t signal_type = 0;
  uint32_t request_id = 0;
  uint32_t sender_id = 0;
  uint32_t role_claim = 0;
  // Must equal args.size() in a decoded record; the encoder writes it as
  // given.
  uint32_t args_length = 0;
  Bytes args;

  bool operator==(const ZynSignal&) const = default;
};

// Never fails; every combination of values encodes.
Bytes encode_zyn_signal(const ZynSignal& signal, PayloadFormat format);
Bytes encode_zyn_signal_cbor(const ZynSignal& signal);

// Decode errors ("CBOR decode: ..."), or the length-mismatch error when
// args_length differs from the length of args or, in FlatBuffers, when a
// field lies outside the buffer.
Result<ZynSignal> decode_zyn_signal(ByteView bytes, PayloadFormat format);
Result<ZynSignal> decode_zyn_signal_cbor(ByteView bytes);

}  // namespace quendrel::clients
