/*
 * Implements the CborReader methods. head() splits an initial byte into major type and additional
 * information and reads any big-endian argument. string_bytes takes a string's content as a view,
 * checked against the bytes still present. skip walks a whole item recursively through skip_item,
 * checking depth, UTF-8 text and simple values. Every failure is built by the four report
 * functions at the end.
 */
#include "codec/cbor_reader.h"

#include "codec/utf8.h"

namespace quendrel::codec {

// Major types 0 to 6 are named by the first switch; only major 7 falls through to the second,
// which goes by the additional information.
std::string describe_cbor_item(const CborHead& h) {
  switch (h.major) {
    case kCborUnsigned:
      return "unsigned integer `" + std::to_string(h.arg) + "`";
    case kCborNegative:
      return "negative integer";
    case kCborBytes:
      return h.indefinite() ? "indefinite-length byte string" : "byte string";
    case kCborText:
      return h.indefinite() ? "indefinite-length text string" : "text string";
    case kCborArray:
      return "array";
    case kCborMap:
      return "map";
    case kCborTag:
      return "tag " + std::to_string(h.arg);
    default:
      break;
  }
  switch (h.info) {
    case 20:
      return "boolean `false`";
    case 21:
      return "boolean `true`";
    case 22:
      return "null";
    case 23:
      return "undefined";
    case 25:
    case 26:
    case 27:
      return "floating-point number";
    case 31:
      return "break";
    default:
      // Info 24, which carries a one-byte simple value, and infos 0 to 19 land here and report the
      // argument.
      return "simple value " + std::to_string(h.arg);
  }
}

bool CborReader::at_break() const {
  uint8_t b = 0;
  return in_.peek_u8(b) && b == 0xff;
}

bool CborReader::peek_major(uint8_t& major) const {
  uint8_t b = 0;
  if (!in_.peek_u8(b)) return false;
  major = b >> 5;
  return true;
}

Result<CborHead> CborReader::head() {
  CborHead h;
  h.offset = in_.position();
  uint8_t initial = 0;
  if (!in_.u8(initial)) return end_of_input();
  h.major = initial >> 5;
  h.info = initial & 0x1f;
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    // Infos 24 to 27 read 1, 2, 4 or 8 argument bytes; for example, info 26 gives 1 << 2 = 4
    // bytes.
    if (!in_.uint_be(h.arg, size_t{1} << (h.info - 24))) return end_of_input();
  } else if (h.info < 31) {
    return malformed(h.offset, "reserved additional information " + std::to_string(h.info));
  } else if (h.major == kCborUnsigned || h.major == kCborNegative || h.major == kCborTag) {
    return malformed(h.offset, "indefinite-length integer or tag");
  }
  return h;
}

Result<ByteView> CborReader::string_bytes(const CborHead& h) {
  ByteView out;
  // Comparing against remaining() before the cast keeps a 64-bit length from being truncated to a
  // small size_t on 32-bit targets.
  if (h.arg > in_.remaining() || !in_.bytes(static_cast<size_t>(h.arg), out)) return end_of_input();
  return out;
}

Status CborReader::skip_item(size_t level) {
  QTRY_ASSIGN(CborHead h, head());
  return skip(h, level);
}

Status CborReader::skip(const CborHead& h, size_t level) {
  switch (h.major) {
    case kCborUnsigned:
    case kCborNegative:
      return {};
    case kCborBytes:
      return string_pieces(h, [](const CborHead&, ByteView) { return Status{}; });
    case kCborText:
      return string_pieces(h, [](const CborHead& chunk, ByteView bytes) -> Status {
        if (auto bad = find_utf8_error(bytes)) return malformed(chunk.offset, "text string: " + bad->text());
        return {};
      });
    case kCborArray:
    case kCborMap: {
      // This array or map sits one level below its holder, so with kMaxDepth at 256 a container at
      // level 257 fails.
      if (level + 1 > kMaxDepth) return too_deep(h.offset);
      const int per_entry = h.major == kCborMap ? 2 : 1;
      if (h.indefinite()) {
        // at_break is false at the end of input, so a missing break makes skip_item fail with
        // end_of_input instead of looping.
        while (!at_break()) {
          for (int i = 0; i < per_entry; ++i) QTRY(skip_item(level + 1));
        }
        (void)in_.skip(1);
        return {};
      }
      // Every entry takes at least one byte, so a huge count ends at the
      // end of the input instead of spinning.
      for (uint64_t n = 0; n < h.arg; ++n) {
        for (int i = 0; i < per_entry; ++i) QTRY(skip_item(level + 1));
      }
      return {};
    }
    case kCborTag:
      if (level + 1 > kMaxDepth) return too_deep(h.offset);
      // A tag's content counts as one more level, so chains of tags are bounded by kMaxDepth as
      // well.
      return skip_item(level + 1);
    default:
      break;
  }
  switch (h.info) {
    case 20:
    case 21:
    case 22:
    case 23:
    case 25:
    case 26:
    case 27:
      return {};
    case 31:
      // Info 31 in major 7 is a break standing where an item belongs.
      return invalid_type(h, "a data item");
    default:
      return invalid_type(h, "a known simple value");
  }
}

Error CborReader::end_of_input() const {
  return make_error("unexpected end of input at offset " + std::to_string(size_));
}

Error CborReader::malformed(size_t offset, std::string_view what) {
  return make_error("malformed item at offset " + std::to_string(offset) + ": " + std::string(what));
}

Error CborReader::too_deep(size_t offset) {
  return make_error("nesting deeper than " + std::to_string(kMaxDepth) + " levels at offset " +
                    std::to_string(offset));
}

Error CborReader::invalid_type(const CborHead& found, std::string_view expected) {
  return make_error("invalid type: " + describe_cbor_item(found) + ", expected " + std::string(expected));
}

}  // namespace quendrel::codec
