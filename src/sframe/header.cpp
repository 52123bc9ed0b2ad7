#include "sframe/header.h"

#include <array>
#include <string>

#include "common/byte_reader.h"

namespace quendrel::sframe {
namespace {

constexpr uint8_t kInlineMax = 7;
constexpr uint8_t kKidExtended = 0x80;
constexpr uint8_t kCtrExtended = 0x08;

size_t byte_length(uint64_t v) {
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// The three configuration bits of one field and, when it does not fit them,
// how many bytes follow.
struct Field {
  uint8_t bits;
  size_t extra;
};

Field field_of(uint64_t v) {
  if (v <= kInlineMax) return {static_cast<uint8_t>(v), 0};
  size_t n = byte_length(v);
  return {static_cast<uint8_t>(n - 1), n};
}

bool read_field(ByteReader& r, bool extended, uint8_t bits, uint64_t& out) {
  if (!extended) {
    out = bits;
    return true;
  }
  return r.uint_be(out, size_t{bits} + 1);
}

}  // namespace

ByteView encode_header(const Header& h, std::span<uint8_t, kMaxHeaderSize> out) {
  Field kid = field_of(h.kid);
  Field ctr = field_of(h.ctr);
  uint8_t config = static_cast<uint8_t>(kid.bits << 4 | ctr.bits);
  if (kid.extra) config |= kKidExtended;
  if (ctr.extra) config |= kCtrExtended;
  // Written in place: the encryptor seals every frame right behind it.
  size_t n = 0;
  out[n++] = config;
  for (size_t i = kid.extra; i-- > 0;) out[n++] = static_cast<uint8_t>(h.kid >> (8 * i));
  for (size_t i = ctr.extra; i-- > 0;) out[n++] = static_cast<uint8_t>(h.ctr >> (8 * i));
  return ByteView(out.data(), n);
}

Bytes encode_header(const Header& h) {
  std::array<uint8_t, kMaxHeaderSize> buf;
  return to_bytes(encode_header(h, buf));
}

Result<ParsedHeader> parse_header(ByteView frame) {
  ByteReader r(frame);
  uint8_t config = 0;
  Header h;
  if (!r.u8(config) || !read_field(r, config & kKidExtended, (config >> 4) & 0x07, h.kid) ||
      !read_field(r, config & kCtrExtended, config & 0x07, h.ctr)) {
    return make_error("buffer with size " + std::to_string(frame.size()) + " is too small");
  }
  return ParsedHeader{h, r.consumed(), r.rest()};
}

}  // namespace quendrel::sframe
