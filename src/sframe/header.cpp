/*
 * Holds the header helpers that are not inline: an owning copy of an encoded header, the too-short
 * error, and a parse that splits a frame into its header bytes and the rest.
 */
#include "sframe/header.h"

#include <array>
#include <string>

namespace quendrel::sframe {

Bytes encode_header(const Header& h) {
  // 17 bytes on the stack is the most any header takes.
  std::array<uint8_t, kMaxHeaderSize> buf;
  return to_bytes(encode_header(h, buf));
}

Error header_too_short(size_t frame_size) {
  return make_error("buffer with size " + std::to_string(frame_size) + " is too small");
}

Result<ParsedHeader> parse_header(ByteView frame) {
  Header h;
  const size_t n = read_header(frame, h);
  // A read of 0 bytes means the frame ended before the fields its configuration byte announced.
  if (n == 0) return header_too_short(frame.size());
  return ParsedHeader{h, frame.first(n), frame.subspan(n)};
}

}  // namespace quendrel::sframe
