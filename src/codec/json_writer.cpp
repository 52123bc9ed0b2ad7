#include "codec/json_writer.h"

namespace quendrel::codec::json_detail {

size_t write_escape(char* out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (b) {
    case '"':
      out[1] = '"';
      return 2;
    case '\\':
      out[1] = '\\';
      return 2;
    case 0x08:
      out[1] = 'b';
      return 2;
    case 0x09:
      out[1] = 't';
      return 2;
    case 0x0a:
      out[1] = 'n';
      return 2;
    case 0x0c:
      out[1] = 'f';
      return 2;
    case 0x0d:
      out[1] = 'r';
      return 2;
    default:
      std::memcpy(out + 1, "u00", 3);
      out[4] = kHex[b >> 4];
      out[5] = kHex[b & 0x0f];
      return 6;
  }
}

}  // namespace quendrel::codec::json_detail
