#include "codec/cbor_record.h"

#include <algorithm>
#include <array>
#include <string>

#include "codec/cbor_reader.h"
#include "codec/codec_error.h"
#include "codec/utf8.h"
#include "common/byte_reader.h"

namespace quendrel::codec::cbor_detail {

namespace {

// Keys longer than this are refused even when no field would match them.
constexpr uint64_t kMaxKeyBytes = 4096;
// An array of bytes reserves no more than this before its elements arrive.
constexpr size_t kByteArrayReserve = 4096;
// The record's own map is the first nesting level.
constexpr size_t kRecordLevel = 1;

uint64_t max_of(Kind kind) {
  switch (kind) {
    case Kind::kU8:
      return UINT8_MAX;
    case Kind::kU16:
      return UINT16_MAX;
    case Kind::kU32:
      return UINT32_MAX;
    default:
      return UINT64_MAX;
  }
}

std::string_view width_name(Kind kind) {
  switch (kind) {
    case Kind::kU8:
      return "an 8-bit unsigned integer";
    case Kind::kU16:
      return "a 16-bit unsigned integer";
    case Kind::kU32:
      return "a 32-bit unsigned integer";
    default:
      return "a 64-bit unsigned integer";
  }
}

// v already fits the field's width.
void store_integer(const Slot& slot, uint64_t v) {
  switch (slot.kind) {
    case Kind::kU8:
      *static_cast<uint8_t*>(slot.target) = static_cast<uint8_t>(v);
      break;
    case Kind::kU16:
      *static_cast<uint16_t*>(slot.target) = static_cast<uint16_t>(v);
      break;
    case Kind::kU32:
      *static_cast<uint32_t*>(slot.target) = static_cast<uint32_t>(v);
      break;
    default:
      *static_cast<uint64_t*>(slot.target) = v;
      break;
  }
}

Error field_error(std::string_view what, std::string_view key) {
  std::string m(what);
  m += " `";
  m += key;
  m += '`';
  return make_error(std::move(m));
}

class RecordDecoder {
 public:
  RecordDecoder(ByteView input, std::span<const Slot> slots) : r_(input), slots_(slots) {}

  Status run() {
    QTRY_ASSIGN(CborHead map, head_after_tags());
    if (map.major != kCborMap) return CborReader::invalid_type(map, "a map");
    if (map.indefinite()) {
      while (!r_.at_break()) QTRY(entry());
      QTRY(r_.head());  // the break
    } else {
      for (uint64_t i = 0; i < map.arg; ++i) QTRY(entry());
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].required && !seen(i)) return field_error("missing field", slots_[i].key);
    }
    return {};
  }

 private:
  bool seen(size_t i) const { return (seen_ >> i) & 1; }

  // Tags in front of the map, a key or a field's value carry no meaning for
  // a record and take no nesting level.
  Result<CborHead> head_after_tags() {
    for (;;) {
      QTRY_ASSIGN(CborHead h, r_.head());
      if (h.major != kCborTag) return h;
    }
  }

  Status entry() {
    QTRY_ASSIGN(CborHead k, head_after_tags());
    if ((k.major != kCborText && k.major != kCborBytes) || k.indefinite()) {
      return CborReader::invalid_type(k, "a text or byte string key of definite length");
    }
    if (k.arg > kMaxKeyBytes) {
      return make_error("key at offset " + std::to_string(k.offset) + " is longer than " +
                        std::to_string(kMaxKeyBytes) + " bytes");
    }
    QTRY_ASSIGN(ByteView key, r_.string_bytes(k));
    if (k.major == kCborText) {
      if (auto bad = find_utf8_error(key)) return CborReader::malformed(k.offset, "key: " + bad->text());
    }
    const std::string_view key_text(reinterpret_cast<const char*>(key.data()), key.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].key != key_text) continue;
      if (seen(i)) return field_error("duplicate field", slots_[i].key);
      seen_ |= uint64_t{1} << i;
      return value(slots_[i]);
    }
    return r_.skip_item(kRecordLevel);
  }

  Status value(const Slot& slot) {
    if (slot.kind == Kind::kBytes) return bytes(*static_cast<Bytes*>(slot.target), kRecordLevel);
    QTRY_ASSIGN(uint64_t v, integer(slot.kind));
    store_integer(slot, v);
    return {};
  }

  Result<uint64_t> integer(Kind kind) {
    uint64_t v = 0;
    for (;;) {
      QTRY_ASSIGN(CborHead h, r_.head());
      if (h.major == kCborUnsigned) {
        v = h.arg;
        break;
      }
      if (h.major == kCborNegative) return make_error("unexpected negative integer");
      if (h.major != kCborTag) return CborReader::invalid_type(h, "an unsigned integer");
      uint8_t next = 0;
      if ((h.arg == 2 || h.arg == 3) && r_.peek_major(next) && next == kCborBytes) {
        if (h.arg == 3) return make_error("unexpected negative integer");
        QTRY_ASSIGN(v, bignum());
        break;
      }
    }
    if (v > max_of(kind)) {
      return make_error("invalid value: integer `" + std::to_string(v) + "`, expected " +
                        std::string(width_name(kind)));
    }
    return v;
  }

  // The byte string after tag 2: big-endian magnitude, leading zeros free.
  Result<uint64_t> bignum() {
    QTRY_ASSIGN(CborHead h, r_.head());
    uint64_t value = 0;
    size_t significant = 0;
    QTRY(r_.string_pieces(h, [&](const CborHead&, ByteView piece) {
      for (uint8_t b : piece) {
        if (significant == 0 && b == 0) continue;
        ++significant;
        if (significant <= 8) value = value << 8 | b;
      }
      return Status{};
    }));
    if (significant > 16) return make_error("bigint too large");
    if (significant > 8) return make_error("integer too large");
    return value;
  }

  Status bytes(Bytes& out, size_t level) {
    QTRY_ASSIGN(CborHead h, head_after_tags());
    if (h.major == kCborBytes) {
      // Each piece is already present in the input, so appending it costs
      // no more memory than the input itself.
      out.clear();
      return r_.string_pieces(h, [&](const CborHead&, ByteView piece) {
        append(out, piece);
        return Status{};
      });
    }
    if (h.major != kCborArray) return CborReader::invalid_type(h, "a byte string");
    if (level + 1 > CborReader::kMaxDepth) return CborReader::too_deep(h.offset);
    out.clear();
    if (h.indefinite()) {
      while (!r_.at_break()) {
        QTRY_ASSIGN(uint64_t b, integer(Kind::kU8));
        out.push_back(static_cast<uint8_t>(b));
      }
      QTRY(r_.head());  // the break
      return {};
    }
    out.reserve(static_cast<size_t>(std::min<uint64_t>(h.arg, kByteArrayReserve)));
    for (uint64_t i = 0; i < h.arg; ++i) {
      QTRY_ASSIGN(uint64_t b, integer(Kind::kU8));
      out.push_back(static_cast<uint8_t>(b));
    }
    return {};
  }

  CborReader r_;
  std::span<const Slot> slots_;
  uint64_t seen_ = 0;
};

}  // namespace

// Records this library writes (control requests, the payload records) have
// their keys in description order, each a text string with a one-byte head,
// definite lengths and no tags, and every frame carries one; the general
// rules (a key search per entry, tags, chunks) cost several times more. This
// reader takes exactly that form: the fields in description order, optional
// ones possibly left out, every value within its field's width, byte strings
// viewing the input. It declines everything else (another order or form, an
// unknown key, a fault), which the general rules then read from the start. On
// every input it takes, the general rules read the same values (the CBOR
// record tests and fuzz target compare them).
bool read_in_order(ByteView input, std::span<const Slot> slots, std::span<FieldValue> values) {
  ByteReader r(input);
  uint64_t entries = 0;
  if (!read_definite_head(r, kCborMap, entries) || entries > slots.size()) return false;
  std::fill(values.begin(), values.end(), FieldValue{});
  size_t next = 0;  // the first field a later entry may name
  for (uint64_t e = 0; e < entries; ++e) {
    uint8_t key_head = 0;
    ByteView key;
    if (!r.u8(key_head) || key_head < 0x60 || key_head >= 0x60 + 24 || !r.bytes(key_head - 0x60, key)) return false;
    const std::string_view key_text(reinterpret_cast<const char*>(key.data()), key.size());
    for (; next < slots.size() && slots[next].key != key_text; ++next) {
      if (slots[next].required) return false;
    }
    if (next == slots.size()) return false;
    uint64_t arg = 0;
    if (slots[next].kind == Kind::kBytes) {
      if (!read_definite_head(r, kCborBytes, arg) || arg > r.remaining() ||
          !r.bytes(static_cast<size_t>(arg), values[next].bytes)) {
        return false;
      }
    } else {
      if (!read_definite_head(r, kCborUnsigned, arg) || arg > max_of(slots[next].kind)) return false;
      values[next].integer = arg;
    }
    ++next;
  }
  for (; next < slots.size(); ++next) {
    if (slots[next].required) return false;
  }
  return true;
}

namespace {

// The values read in order, into the record the slots point at.
void fill(std::span<const Slot> slots, std::span<const FieldValue> values) {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].kind == Kind::kBytes) {
      static_cast<Bytes*>(slots[i].target)->assign(values[i].bytes.begin(), values[i].bytes.end());
    } else {
      store_integer(slots[i], values[i].integer);
    }
  }
}

}  // namespace

Status decode_record(ByteView input, std::span<const Slot> slots, Readers readers) {
  if (readers == Readers::kInOrderFirst) {
    std::array<FieldValue, kMaxFields> values;
    const std::span<FieldValue> read(values.data(), slots.size());
    if (read_in_order(input, slots, read)) {
      fill(slots, read);
      return {};
    }
  }
  Status s = RecordDecoder(input, slots).run();
  if (!s.ok()) return CodecError::decode(s.error().message).to_error();
  return {};
}

}  // namespace quendrel::codec::cbor_detail
