#include "node/envelope.h"

#include "codec/cbor_record.h"

namespace quendrel::node {

namespace {

using codec::CborField;
using codec::CborPresence;

constexpr CborField<FrameEnvelope> kEnvelopeFields[] = {
    {"v", &FrameEnvelope::v},
    {"gid", &FrameEnvelope::gid},
    {"ep", &FrameEnvelope::ep},
    {"tid", &FrameEnvelope::tid},
    {"st", &FrameEnvelope::st},
    {"sid", &FrameEnvelope::sid},
    {"fl", &FrameEnvelope::fl},
    {"seq", &FrameEnvelope::seq},
    {"psz", &FrameEnvelope::psz},
    {"pl", &FrameEnvelope::pl},
    {"pf", &FrameEnvelope::pf, CborPresence::kOptional},
};

}  // namespace

Bytes encode_frame(const FrameEnvelope& envelope) {
  return codec::encode_cbor_record(envelope, kEnvelopeFields);
}

void append_frame(Bytes& out, const FrameEnvelope& envelope) {
  codec::append_cbor_record(out, envelope, std::span<const codec::CborField<FrameEnvelope>>(kEnvelopeFields));
}

Result<FrameEnvelope> decode_frame(ByteView bytes) {
  return codec::decode_cbor_record(bytes, kEnvelopeFields);
}

}  // namespace quendrel::node
