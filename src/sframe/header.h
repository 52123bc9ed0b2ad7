// The SFrame header: one configuration byte, then the key id and the counter,
// each either inline in the configuration byte (values 0 to 7) or written
// after it big-endian in its shortest length.
//
// Writing and reading are inline: every frame passes through them, and a
// header handed between units through memory cost each frame a few
// nanoseconds in calls and stalled loads.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/byte_reader.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::sframe {

struct Header {
  uint64_t kid = 0;
  uint64_t ctr = 0;
};

// At most one configuration byte and two 8-byte fields.
constexpr size_t kMaxHeaderSize = 17;

namespace detail {

// Configuration bits saying that a field's bytes follow the configuration byte.
inline constexpr uint8_t kKidExtended = 0x80;
inline constexpr uint8_t kCtrExtended = 0x08;
inline constexpr uint64_t kInlineMax = 7;

// How many bytes follow the configuration byte for a field of value v: none
// when it fits the configuration bits, else its shortest big-endian length.
constexpr size_t field_extra(uint64_t v) {
  return v <= kInlineMax ? 0 : static_cast<size_t>(71 - std::countl_zero(v)) / 8;
}

// The field's three configuration bits and its extension flag.
constexpr uint8_t field_config(uint64_t v, size_t extra, uint8_t extended) {
  return extra == 0 ? static_cast<uint8_t>(v) : static_cast<uint8_t>(extended | (extra - 1));
}

inline bool read_header_field(ByteReader& r, bool extended, uint8_t bits, uint64_t& out) {
  if (!extended) {
    out = bits;
    return true;
  }
  return r.uint_be(out, size_t{bits} + 1);
}

}  // namespace detail

// How many bytes encode_header writes for h.
constexpr size_t encoded_header_size(const Header& h) {
  return 1 + detail::field_extra(h.kid) + detail::field_extra(h.ctr);
}

// Writes the header at the start of out and returns the bytes written.
inline ByteView encode_header(const Header& h, std::span<uint8_t, kMaxHeaderSize> out) {
  const size_t kid_extra = detail::field_extra(h.kid);
  const size_t ctr_extra = detail::field_extra(h.ctr);
  // The key id's bits stand in the high half of the configuration byte.
  out[0] = static_cast<uint8_t>(detail::field_config(h.kid, kid_extra, detail::kKidExtended >> 4) << 4 |
                                detail::field_config(h.ctr, ctr_extra, detail::kCtrExtended));
  size_t n = 1;
  for (size_t i = kid_extra; i-- > 0;) out[n++] = static_cast<uint8_t>(h.kid >> (8 * i));
  for (size_t i = ctr_extra; i-- > 0;) out[n++] = static_cast<uint8_t>(h.ctr >> (8 * i));
  return ByteView(out.data(), n);
}

Bytes encode_header(const Header& h);

struct ParsedHeader {
  Header header;
  ByteView bytes;  // the header exactly as it stands in the frame
  ByteView rest;   // everything after it
};

// The header at the start of frame into h; its length in bytes, or 0 when
// the frame is too short for what its configuration byte announces.
inline size_t read_header(ByteView frame, Header& h) {
  using detail::kCtrExtended;
  using detail::kKidExtended;
  ByteReader r(frame);
  uint8_t config = 0;
  if (!r.u8(config) || !detail::read_header_field(r, config & kKidExtended, (config >> 4) & 0x07, h.kid) ||
      !detail::read_header_field(r, config & kCtrExtended, config & 0x07, h.ctr)) {
    return 0;
  }
  return r.position();
}

// What a frame too short for its header fails with: "buffer with size {} is
// too small", giving the whole frame's length.
Error header_too_short(size_t frame_size);

// Reads the header at the start of frame; fails as header_too_short.
Result<ParsedHeader> parse_header(ByteView frame);

}  // namespace quendrel::sframe
