#include "codec/utf8.h"

#include "common/byte_reader.h"

namespace quendrel::codec {

namespace {

struct Lead {
  uint8_t continuation;  // continuation bytes that follow
  uint8_t second_lo;     // allowed range of the second byte (tighter after
  uint8_t second_hi;     // E0, ED, F0 and F4 to exclude overlong forms,
};                       // surrogates and code points above U+10FFFF)

// None for a byte that can start no sequence (continuations, C0, C1, F5-FF).
std::optional<Lead> lead_of(uint8_t b) {
  if (b < 0x80) return Lead{0, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return Lead{1, 0x80, 0xBF};
  if (b == 0xE0) return Lead{2, 0xA0, 0xBF};
  if (b == 0xED) return Lead{2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return Lead{2, 0x80, 0xBF};
  if (b == 0xF0) return Lead{3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return Lead{3, 0x80, 0xBF};
  if (b == 0xF4) return Lead{3, 0x80, 0x8F};
  return std::nullopt;
}

}  // namespace

std::string Utf8Error::text() const {
  if (!error_len) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

std::optional<Utf8Error> find_utf8_error(ByteView bytes) {
  ByteReader in(bytes);
  uint8_t b = 0;
  while (in.peek_u8(b)) {
    size_t start = in.position();
    auto lead = lead_of(b);
    if (!lead) return Utf8Error{start, uint8_t{1}};
    (void)in.skip(1);
    // `taken` counts the bytes that still form the start of a well-formed
    // sequence; a mismatching byte is left for the next sequence.
    uint8_t taken = 1;
    for (uint8_t k = 1; k <= lead->continuation; ++k) {
      uint8_t c = 0;
      if (!in.peek_u8(c)) return Utf8Error{start, std::nullopt};
      uint8_t lo = k == 1 ? lead->second_lo : 0x80;
      uint8_t hi = k == 1 ? lead->second_hi : 0xBF;
      if (c < lo || c > hi) return Utf8Error{start, taken};
      (void)in.skip(1);
      ++taken;
    }
  }
  return std::nullopt;
}

Status validate_utf8(ByteView bytes) {
  if (auto err = find_utf8_error(bytes)) return make_error(err->text());
  return {};
}

}  // namespace quendrel::codec
