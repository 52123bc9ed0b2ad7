#include "codec/base64.h"

namespace quendrel::codec {

std::string base64_encode(ByteView bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[(group >> 12) & 0x3f]);
    out.push_back(kAlphabet[(group >> 6) & 0x3f]);
    out.push_back(kAlphabet[group & 0x3f]);
  }
  const size_t left = bytes.size() - i;
  if (left == 0) return out;
  uint32_t group = uint32_t{bytes[i]} << 16;
  if (left == 2) group |= uint32_t{bytes[i + 1]} << 8;
  out.push_back(kAlphabet[group >> 18]);
  out.push_back(kAlphabet[(group >> 12) & 0x3f]);
  out.push_back(left == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=');
  out.push_back('=');
  return out;
}

}  // namespace quendrel::codec
