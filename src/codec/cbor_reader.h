// CBOR (RFC 8949) item reader: heads, string contents and the skipping of
// whole well-formed items, over a forward-only ByteReader. It holds no
// record rules; cbor_record.h builds the record decoder on it, and any other
// CBOR consumer (argument maps, descriptors) can walk items with it too.
//
// Every failure is an Error whose text is a decoder report (the caller puts
// "CBOR decode: " in front through CodecError). Nothing here allocates in
// proportion to a declared length: string contents are views into the
// input, checked against what is actually present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_reader.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::codec {

enum CborMajor : uint8_t {
  kCborUnsigned = 0,
  kCborNegative = 1,
  kCborBytes = 2,
  kCborText = 3,
  kCborArray = 4,
  kCborMap = 5,
  kCborTag = 6,
  kCborSimple = 7,
};

// The initial byte of an item and the argument that follows it.
struct CborHead {
  size_t offset = 0;  // of the initial byte in the whole input
  uint8_t major = 0;
  uint8_t info = 0;   // additional information, 0 to 27 or 31
  uint64_t arg = 0;   // value, length, count, tag number or simple value
  bool indefinite() const { return info == 31; }
  bool is_break() const { return major == kCborSimple && info == 31; }
};

// For readers of the one form this library writes, which hand every other
// form to the general rules: reads the head of an item of the given major
// type with a definite argument, in any of its widths. False for anything
// else (the position is then of no further use).
inline bool read_definite_head(ByteReader& r, uint8_t major, uint64_t& arg) {
  uint8_t initial = 0;
  if (!r.u8(initial) || initial >> 5 != major) return false;
  const uint8_t info = initial & 0x1f;
  if (info < 24) {
    arg = info;
    return true;
  }
  return info <= 27 && r.uint_be(arg, size_t{1} << (info - 24));
}

// What an item is, for "invalid type: {found}, expected {...}" reports.
std::string describe_cbor_item(const CborHead& h);

class CborReader {
 public:
  // Containers and tags may nest this deep, the outermost counting as 1.
  static constexpr size_t kMaxDepth = 256;

  explicit CborReader(ByteView input) : in_(input), size_(input.size()) {}

  size_t offset() const { return in_.position(); }
  // True when the next byte is the break code 0xFF.
  bool at_break() const;
  // The major type of the next item without reading it; false at the end.
  bool peek_major(uint8_t& major) const;

  // Reads one head. Fails at the end of input, on additional information
  // 28 to 30, and on an indefinite-length integer or tag.
  Result<CborHead> head();
  // The content of a definite-length byte or text string whose head was
  // just read; fails when the input ends before it does.
  Result<ByteView> string_bytes(const CborHead& h);
  // Calls piece(chunk_head, bytes) for the content of a byte or text string
  // whose head was just read: once for a definite length, once per chunk for
  // an indefinite one (chunks must be definite strings of the same major
  // type; the break is consumed). piece returns Status.
  template <class F>
  Status string_pieces(const CborHead& h, F&& piece);

  // Skips the rest of the item whose head was just read, requiring it to be
  // well-formed: valid UTF-8 in text, simple values only false, true, null
  // and undefined, no break where an item belongs. `level` is the nesting
  // level of the container that holds the item; an array, map or tag inside
  // takes level + 1, and passing kMaxDepth fails.
  Status skip(const CborHead& h, size_t level);
  Status skip_item(size_t level);

  // Reports.
  Error end_of_input() const;
  static Error malformed(size_t offset, std::string_view what);
  static Error too_deep(size_t offset);
  static Error invalid_type(const CborHead& found, std::string_view expected);

 private:
  ByteReader in_;
  size_t size_;
};

template <class F>
Status CborReader::string_pieces(const CborHead& h, F&& piece) {
  if (!h.indefinite()) {
    QTRY_ASSIGN(ByteView bytes, string_bytes(h));
    return piece(h, bytes);
  }
  for (;;) {
    if (at_break()) {
      (void)in_.skip(1);
      return {};
    }
    QTRY_ASSIGN(CborHead chunk, head());
    if (chunk.major != h.major || chunk.indefinite()) {
      return malformed(chunk.offset, "chunk of an indefinite-length string is not a definite string of its type");
    }
    QTRY_ASSIGN(ByteView bytes, string_bytes(chunk));
    QTRY(piece(chunk, bytes));
  }
}

}  // namespace quendrel::codec
