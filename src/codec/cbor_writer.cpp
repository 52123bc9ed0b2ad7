#include "codec/cbor_writer.h"

namespace quendrel::codec {

void CborWriter::head(uint8_t major, uint64_t arg) {
  const uint8_t mt = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    buf_.push_back(static_cast<uint8_t>(mt | arg));
    return;
  }
  size_t width;
  uint8_t info;
  if (arg <= 0xff) {
    width = 1, info = 24;
  } else if (arg <= 0xffff) {
    width = 2, info = 25;
  } else if (arg <= 0xffffffffu) {
    width = 4, info = 26;
  } else {
    width = 8, info = 27;
  }
  buf_.push_back(static_cast<uint8_t>(mt | info));
  for (size_t i = width; i-- > 0;) buf_.push_back(static_cast<uint8_t>(arg >> (8 * i)));
}

void CborWriter::int64(int64_t v) {
  if (v >= 0) {
    head(0, static_cast<uint64_t>(v));
  } else {
    // -1 - v cannot overflow for any negative int64, INT64_MIN included.
    head(1, static_cast<uint64_t>(-(v + 1)));
  }
}

void CborWriter::text(std::string_view s) {
  head(3, s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void CborWriter::bytes(ByteView b) {
  head(2, b.size());
  buf_.insert(buf_.end(), b.begin(), b.end());
}

}  // namespace quendrel::codec
