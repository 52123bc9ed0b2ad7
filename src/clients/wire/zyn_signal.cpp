/*
 * Describes the signalling record for RecordCodec and forwards its encode and decode calls to it.
 * Decoding checks args_length, at index 4, against the size of args.
 */
#include "clients/wire/zyn_signal.h"

#include "clients/wire/record_codec.h"

namespace quendrel::clients {
namespace {

// In FlatBuffers an empty args vector is not written and the vtable ends at the last written slot.
// A slot out of bounds is reported as a length mismatch.
constexpr wire::RecordCodec<ZynSignal, 6> kCodec({
    .name = "ZynSignal",
    .fields = {{
        {"signal_type", "t", &ZynSignal::signal_type},
        {"request_id", "rid", &ZynSignal::request_id},
        {"sender_id", "sid", &ZynSignal::sender_id},
        {"role_claim", "rc", &ZynSignal::role_claim},
        {"args_length", "alen", &ZynSignal::args_length},
        {"args", "args", &ZynSignal::args},
    }},
    .flat_reader = "read_zyn_signal_table",
    .flat_write_empty_bytes = false,
    .flat_trim_vtable = true,
    .flat_bounds_failure = wire::FlatBoundsFailure::kLengthMismatch,
    .length_field = 4,
});

}  // namespace

Bytes encode_zyn_signal(const ZynSignal& signal, PayloadFormat format) {
  return kCodec.encode(signal, format);
}
Bytes encode_zyn_signal_cbor(const ZynSignal& signal) { return kCodec.encode_cbor(signal); }

Result<ZynSignal> decode_zyn_signal(ByteView bytes, PayloadFormat format) {
  return kCodec.decode(bytes, format);
}
Result<ZynSignal> decode_zyn_signal_cbor(ByteView bytes) { return kCodec.decode_cbor(bytes); }

}  // namespace quendrel::clients
