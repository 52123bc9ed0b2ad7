/*
 * Appends CBOR items to the writer's buffer. Each item starts with head(), which encodes the major
 * type and argument on the stack through write_cbor_head; string content follows that head.
 */
#include "codec/cbor_writer.h"

namespace quendrel::codec {

void CborWriter::head(uint8_t major, uint64_t arg) {
  uint8_t h[kMaxCborHead];
  buf_.insert(buf_.end(), h, h + write_cbor_head(h, major, arg));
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
