/*
 * Encodes and decodes control requests as CBOR maps through one shared field table, so both
 * directions use the same keys and members; decoding adds the check that alen equals the length of
 * args.
 */
#include "node/control_request.h"

#include "codec/cbor_record.h"
#include "codec/codec_error.h"

namespace quendrel::node {

namespace {

using codec::CborField;

// Both functions walk this table, so any key or member changed here changes the wire form both
// ways.
constexpr CborField<ControlRequest> kControlFields[] = {
    {"op", &ControlRequest::op},     {"rid", &ControlRequest::rid},   {"sid", &ControlRequest::sid},
    {"tid", &ControlRequest::tid},   {"alen", &ControlRequest::alen}, {"args", &ControlRequest::args},
};

}  // namespace

Bytes encode_control(const ControlRequest& request) {
  return codec::encode_cbor_record(request, kControlFields);
}

Result<ControlRequest> decode_control(ByteView bytes) {
  QTRY_ASSIGN(ControlRequest request, codec::decode_cbor_record(bytes, kControlFields));
  // Compared at full width: args of 2^32 bytes or more never match.
  if (uint64_t{request.alen} != request.args.size()) return codec::CodecError::length_mismatch().to_error();
  return request;
}

}  // namespace quendrel::node
