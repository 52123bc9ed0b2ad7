// The text payload record and its codecs in the three payload formats.
#pragma once

#include <cstdint>

#include "clients/wire/payload_format.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::clients {

struct KwoMessage {
  uint64_t message_id = 0;
  uint32_t sender_id = 0;
  uint64_t timestamp_ms = 0;
  uint32_t request_id = 0;
  uint8_t flags = 0;
  uint8_t content_type = 0;
  // Must equal content.size() in a decoded record; the encoder writes it as
  // given.
  uint32_t content_length = 0;
  Bytes content;

  bool operator==(const KwoMessage&) const = default;
};

// Never fails; every combination of values encodes.
Bytes encode_kwo_message(const KwoMessage& message, PayloadFormat format);
Bytes encode_kwo_message_cbor(const KwoMessage& message);

// Decode errors ("CBOR decode: ..."), or the length-mismatch error when
// content_length differs from the length of content or, in FlatBuffers,
// when a field lies outside the buffer.
Result<KwoMessage> decode_kwo_message(ByteView bytes, PayloadFormat format);
Result<KwoMessage> decode_kwo_message_cbor(ByteView bytes);

}  // namespace quendrel::clients
