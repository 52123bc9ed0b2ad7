#include "codec/base64.h"

namespace quendrel::codec {

void append_base64(std::string& out, ByteView bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Sized once and filled in place: every frame's payload passes through here
  // on its way into a node event.
  const size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data() + at;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *o++ = kAlphabet[group >> 18];
    *o++ = kAlphabet[(group >> 12) & 0x3f];
    *o++ = kAlphabet[(group >> 6) & 0x3f];
    *o++ = kAlphabet[group & 0x3f];
  }
  const size_t left = bytes.size() - i;
  if (left == 0) return;
  uint32_t group = uint32_t{bytes[i]} << 16;
  if (left == 2) group |= uint32_t{bytes[i + 1]} << 8;
  *o++ = kAlphabet[group >> 18];
  *o++ = kAlphabet[(group >> 12) & 0x3f];
  if (left == 2) *o = kAlphabet[(group >> 6) & 0x3f];
}

std::string base64_encode(ByteView bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

}  // namespace quendrel::codec
