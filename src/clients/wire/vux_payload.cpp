/*
 * Describes the audio record for RecordCodec and offers full decodes, an encode that takes the
 * frame from outside the record, and a head decode that never copies the frame. With no
 * length_field there is no length check, and a FlatBuffers slot out of bounds is reported as the
 * decode error "flatbuffers field error".
 */
#include "clients/wire/vux_payload.h"

#include "clients/wire/record_codec.h"

namespace quendrel::clients {
namespace {

constexpr wire::RecordCodec<VuxPayload, 5> kCodec({
    .name = "VuxPayload",
    .fields = {{
        {"media_source_id", "msid", &VuxPayload::media_source_id},
        {"rtp_sequence", "seq", &VuxPayload::rtp_sequence},
        {"rtp_timestamp", "ts", &VuxPayload::rtp_timestamp},
        {"key_phase", "kp", &VuxPayload::key_phase},
        {"opus_frame", "opus", &VuxPayload::opus_frame},
    }},
    .flat_reader = "read_vux_payload_table",
    .flat_write_empty_bytes = true,
    .flat_trim_vtable = false,
    .flat_bounds_failure = wire::FlatBoundsFailure::kFieldError,
    .length_field = std::nullopt,
});

}  // namespace

Bytes encode_vux_payload(const VuxPayload& payload, PayloadFormat format) {
  return kCodec.encode(payload, format);
}
Bytes encode_outgoing_vux_payload(const VuxPayload& payload, ByteView opus_frame, PayloadFormat format) {
  std::array<codec::FieldValue, 5> values = wire::field_values(kCodec.description(), payload);
  // Index 4 is the frame's position in kCodec's description; reordering the fields would put the
  // frame into another slot.
  values[4].bytes = opus_frame;  // the frame is the last field
  return kCodec.encode(values, format);
}

Bytes encode_vux_payload_cbor(const VuxPayload& payload) { return kCodec.encode_cbor(payload); }

Result<VuxPayload> decode_vux_payload(ByteView bytes, PayloadFormat format) {
  return kCodec.decode(bytes, format);
}
Result<VuxPayload> decode_vux_payload_cbor(ByteView bytes) { return kCodec.decode_cbor(bytes); }

Result<VuxPayloadHead> decode_vux_payload_head(ByteView bytes, PayloadFormat format) {
  // This is filled only when the in-order CBOR reader declines the input; the values may then view
  // it, so it must live until the head is built.
  VuxPayload storage;
  // The values view either bytes or storage, and only the frame's size is kept, so nothing refers
  // to them after this call.
  QTRY_ASSIGN(auto values, kCodec.decode_values(bytes, format, storage));
  // The fields in the order of kCodec's description.
  return VuxPayloadHead{static_cast<uint32_t>(values[0].integer), static_cast<uint32_t>(values[1].integer),
                        values[2].integer, static_cast<uint32_t>(values[3].integer), values[4].bytes.size()};
}

}  // namespace quendrel::clients
