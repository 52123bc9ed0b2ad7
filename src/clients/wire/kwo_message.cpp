/*
 * Declares the text record once as an eight-field description and routes all four encode and
 * decode entry points through the shared RecordCodec. Decoding compares content_length, which sits
 * at index 6 of the description, against the byte length of content.
 */
#include "clients/wire/kwo_message.h"

#include "clients/wire/record_codec.h"

namespace quendrel::clients {
namespace {

// The fields are listed in wire position order. A FlatBuffers slot outside the buffer is reported
// as the same length-mismatch error that a wrong content_length gives, and an empty content is
// still written as a vector.
constexpr wire::RecordCodec<KwoMessage, 8> kCodec({
    .name = "KwoMessage",
    .fields = {{
        {"message_id", "mid", &KwoMessage::message_id},
        {"sender_id", "sid", &KwoMessage::sender_id},
        {"timestamp_ms", "ts", &KwoMessage::timestamp_ms},
        {"request_id", "rid", &KwoMessage::request_id},
        {"flags", "fl", &KwoMessage::flags},
        {"content_type", "ct", &KwoMessage::content_type},
        {"content_length", "len", &KwoMessage::content_length},
        {"content", "body", &KwoMessage::content},
    }},
    .flat_reader = "read_kwo_message_table",
    .flat_write_empty_bytes = true,
    .flat_trim_vtable = false,
    .flat_bounds_failure = wire::FlatBoundsFailure::kLengthMismatch,
    .length_field = 6,
});

}  // namespace

Bytes encode_kwo_message(const KwoMessage& message, PayloadFormat format) {
  return kCodec.encode(message, format);
}
Bytes encode_kwo_message_cbor(const KwoMessage& message) { return kCodec.encode_cbor(message); }

Result<KwoMessage> decode_kwo_message(ByteView bytes, PayloadFormat format) {
  return kCodec.decode(bytes, format);
}
Result<KwoMessage> decode_kwo_message_cbor(ByteView bytes) { return kCodec.decode_cbor(bytes); }

}  // namespace quendrel::clients
