#include "node/envelope.h"

#include <algorithm>
#include <array>
#include <optional>

#include "codec/cbor_reader.h"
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

constexpr std::span<const CborField<FrameEnvelope>> kFields(kEnvelopeFields);

uint64_t max_of(const CborField<FrameEnvelope>& field) {
  switch (field.member.index()) {
    case 0: return UINT8_MAX;
    case 1: return UINT16_MAX;
    case 2: return UINT32_MAX;
    default: return UINT64_MAX;
  }
}

// Every frame a member receives passes here, and the general record decoder
// (a key search per entry, tags, chunks, the payload copied out) costs more
// than opening a small frame. An envelope as a node writes it has its keys in
// wire order, definite lengths and no tags; this reader takes exactly that
// form, every value within its field's width, and views the byte strings in
// the input. Whatever it declines (another order or form, a fault) goes to
// decode_frame, so the short road can change no outcome: on the inputs it
// takes, decode_frame reads the same values (fuzz/frame.cpp compares them).
std::optional<FrameView> read_as_written(ByteView bytes) {
  codec::CborReader r(bytes);
  auto map = r.head();
  // Ten entries, or eleven with "pf", the last field, present.
  if (!map.ok() || map->major != codec::kCborMap || map->indefinite() || map->arg < kFields.size() - 1 ||
      map->arg > kFields.size()) {
    return std::nullopt;
  }
  std::array<uint64_t, kFields.size()> integers{};
  std::array<ByteView, kFields.size()> strings{};
  for (size_t i = 0; i < map->arg; ++i) {
    auto key = r.head();
    if (!key.ok() || key->major != codec::kCborText || key->indefinite()) return std::nullopt;
    auto key_bytes = r.string_bytes(*key);
    if (!key_bytes.ok() || !std::ranges::equal(*key_bytes, as_bytes(kFields[i].key))) return std::nullopt;
    auto value = r.head();
    if (!value.ok() || value->indefinite()) return std::nullopt;
    if (std::holds_alternative<Bytes FrameEnvelope::*>(kFields[i].member)) {
      if (value->major != codec::kCborBytes) return std::nullopt;
      auto contents = r.string_bytes(*value);
      if (!contents.ok()) return std::nullopt;
      strings[i] = *contents;
    } else {
      if (value->major != codec::kCborUnsigned || value->arg > max_of(kFields[i])) return std::nullopt;
      integers[i] = value->arg;
    }
  }
  // The fields in the order of kEnvelopeFields.
  FrameView f;
  f.v = static_cast<uint8_t>(integers[0]);
  f.gid = strings[1];
  f.ep = integers[2];
  f.tid = static_cast<uint32_t>(integers[3]);
  f.st = static_cast<uint8_t>(integers[4]);
  f.sid = static_cast<uint32_t>(integers[5]);
  f.fl = static_cast<uint16_t>(integers[6]);
  f.seq = static_cast<uint32_t>(integers[7]);
  f.psz = static_cast<uint32_t>(integers[8]);
  f.pl = strings[9];
  f.pf = static_cast<uint8_t>(integers[10]);
  return f;
}

FrameView view_of(const FrameEnvelope& e) {
  return FrameView{e.v, e.gid, e.ep, e.tid, e.st, e.sid, e.fl, e.seq, e.psz, e.pl, e.pf};
}

}  // namespace

Bytes encode_frame(const FrameEnvelope& envelope) {
  return codec::encode_cbor_record(envelope, kFields);
}

size_t frame_size(const FrameEnvelope& e, size_t sealed_size) {
  return codec::cbor_record_size(e, kFields, codec::CborHole<FrameEnvelope>{&FrameEnvelope::pl, sealed_size});
}

std::span<uint8_t> write_frame(std::span<uint8_t> out, const FrameEnvelope& e, size_t sealed_size) {
  return codec::write_cbor_record(out, e, kFields, codec::CborHole<FrameEnvelope>{&FrameEnvelope::pl, sealed_size});
}

Result<FrameEnvelope> decode_frame(ByteView bytes) {
  return codec::decode_cbor_record(bytes, kFields);
}

Result<FrameView> decode_frame_view(ByteView bytes, FrameEnvelope& storage) {
  if (std::optional<FrameView> read = read_as_written(bytes)) return *read;
  QTRY_ASSIGN(storage, decode_frame(bytes));
  return view_of(storage);
}

}  // namespace quendrel::node
