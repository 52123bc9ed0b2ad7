/*
 * Encodes and decodes flat proto3 messages described by a Message's field list. encode first
 * measures the exact size, then writes each key and its varint or length-prefixed bytes in place,
 * leaving out zero and empty values. decode zeroes every output value, then reads keys in turn: a
 * known field number goes to read_field, which checks the wire type and stores the varint's low
 * bits or a view of the bytes, and any other number goes to skip_field. Each failure is wrapped
 * with the common prefix, plus the message and field names when a known field failed.
 */
#include "codec/proto3.h"

#include <algorithm>
#include <string>

#include "common/byte_reader.h"

namespace quendrel::codec::proto3 {
namespace {

// Starts every decode failure; a failure inside a known field adds the message and field names
// after it.
constexpr std::string_view kFailurePrefix = "failed to decode Protobuf message: ";
// Unknown groups may nest; each level of skipping spends one unit, so a
// hostile message cannot drive the skipper arbitrarily deep.
constexpr unsigned kSkipBudget = 100;

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Names a wire type for read_field's mismatch message; read_key has already refused values above
// 5, so the default only stands for 32-bit.
std::string_view wire_type_name(uint8_t wire) {
  switch (wire) {
    case kVarint: return "varint";
    case kFixed64: return "64-bit";
    case kLengthDelimited: return "length-delimited";
    case kStartGroup: return "start group";
    case kEndGroup: return "end group";
    default: return "32-bit";
  }
}

uint8_t wire_type_of(FieldKind kind) { return kind == FieldKind::kBytes ? kLengthDelimited : kVarint; }

// Seven bits per byte: 127 takes 1 byte, 128 and 300 take 2.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

constexpr std::string_view kInvalidVarint = "invalid varint";

// At most ten bytes; the tenth may hold only the top bit of a 64-bit value.
// Longer-than-needed forms are accepted. False for an invalid varint (the
// reader below turns that into its error; the keys and values of every
// received payload are read with this plain form).
bool varint(ByteReader& r, uint64_t& out) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    uint8_t b = 0;
    // The tenth byte carries bit 63 alone, so any value above 1 would overflow 64 bits; running
    // out of input also fails.
    if (!r.u8(b) || (i == 9 && b > 1)) return false;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

Result<uint64_t> read_varint(ByteReader& r) {
  uint64_t v = 0;
  if (!varint(r, v)) return make_error(std::string(kInvalidVarint));
  return v;
}

struct Key {
  uint32_t number;
  uint8_t wire;
};

Result<Key> read_key(ByteReader& r) {
  uint64_t key = 0;
  if (!varint(r, key)) return make_error(std::string(kInvalidVarint));
  // A key wider than 32 bits is refused, so the field number taken from it fits in uint32_t.
  if (key > UINT32_MAX) return make_error("invalid key value: " + std::to_string(key));
  auto wire = static_cast<uint8_t>(key & 7);
  if (wire > kFixed32) return make_error("invalid wire type value: " + std::to_string(wire));
  auto number = static_cast<uint32_t>(key >> 3);
  // Refusing number 0 also keeps decode's index key->number - 1 from wrapping.
  if (number == 0) return make_error("invalid tag value: 0");
  return Key{number, wire};
}

Status skip_bytes(ByteReader& r, uint64_t n) {
  // The length is compared with what is left before skipping, so one that runs past the input ends
  // as buffer underflow.
  if (n > r.remaining()) return make_error("buffer underflow");
  r.skip(static_cast<size_t>(n));
  return {};
}

// `level` is the budget unit this field takes: 1 for a field of the message
// itself, one more for every group around it.
Status skip_field(ByteReader& r, Key key, unsigned level) {
  if (level > kSkipBudget) return make_error("recursion limit reached");
  switch (key.wire) {
    case kVarint: {
      QTRY(read_varint(r));
      return {};
    }
    case kFixed64: return skip_bytes(r, 8);
    case kLengthDelimited: {
      QTRY_ASSIGN(uint64_t n, read_varint(r));
      return skip_bytes(r, n);
    }
    case kFixed32: return skip_bytes(r, 4);
    // Fields inside a group are skipped one by one, each a level deeper, until the end-group key
    // carrying the group's own number.
    case kStartGroup:
      for (;;) {
        QTRY_ASSIGN(Key inner, read_key(r));
        if (inner.wire == kEndGroup) {
          if (inner.number != key.number) return make_error("unexpected end group tag");
          return {};
        }
        QTRY(skip_field(r, inner, level + 1));
      }
    // Only an end-group key reaches here, one with no open group to close.
    default: return make_error("unexpected end group tag");
  }
}

// Keeps the low bits of v, so 8 bits turn 0x1ff into 0xff; 64 returns v whole because shifting a
// 64-bit one by 64 is undefined.
uint64_t low_bits(uint64_t v, uint8_t bits) { return bits >= 64 ? v : v & ((uint64_t{1} << bits) - 1); }

Status read_field(ByteReader& r, const Field& field, uint8_t wire, FieldValue& out) {
  uint8_t expected = wire_type_of(field.kind);
  if (wire != expected) {
    std::string m = "invalid wire type: ";
    m += wire_type_name(wire);
    m += " (expected ";
    m += wire_type_name(expected);
    m += ")";
    return make_error(std::move(m));
  }
  uint64_t v = 0;
  // For kUint this varint is the value; for kBytes it is the byte count that follows.
  if (!varint(r, v)) return make_error(std::string(kInvalidVarint));
  if (field.kind == FieldKind::kUint) {
    out.integer = low_bits(v, field.bits);
    return {};
  }
  const uint64_t n = v;
  if (n > r.remaining()) return make_error("buffer underflow");
  r.bytes(static_cast<size_t>(n), out.bytes);
  return {};
}

bool is_written(const Field& field, const FieldValue& v) {
  return field.kind == FieldKind::kBytes ? !v.bytes.empty() : v.integer != 0;
}

// Low seven bits first, with the top bit set on every byte but the last: 300 becomes 0xAC 0x02.
void write_varint(uint8_t*& at, uint64_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<uint8_t>(v);
}

}  // namespace

Bytes encode(const Message& message, std::span<const FieldValue> values) {
  // Measuring pass: one key byte plus the value's varint, or the length varint plus the bytes; a
  // uint of 300 adds 1 + 2 = 3.
  size_t size = 0;
  for (size_t i = 0; i < message.fields.size(); ++i) {
    const Field& f = message.fields[i];
    const FieldValue& v = values[i];
    if (!is_written(f, v)) continue;
    size += 1 + (f.kind == FieldKind::kBytes ? varint_size(v.bytes.size()) + v.bytes.size()
                                             : varint_size(v.integer));
  }
  // Sized once and written in place: every payload sent in this form passes
  // here.
  Bytes out(size);
  uint8_t* at = out.data();
  for (size_t i = 0; i < message.fields.size(); ++i) {
    const Field& f = message.fields[i];
    const FieldValue& v = values[i];
    if (!is_written(f, v)) continue;
    *at++ = static_cast<uint8_t>((i + 1) << 3 | wire_type_of(f.kind));
    if (f.kind == FieldKind::kBytes) {
      write_varint(at, v.bytes.size());
      at = std::copy(v.bytes.begin(), v.bytes.end(), at);
    } else {
      write_varint(at, v.integer);
    }
  }
  return out;
}

Status decode(const Message& message, ByteView input, std::span<FieldValue> out) {
  // Absent fields then read as zero or empty, matching encode, which leaves them out.
  std::fill(out.begin(), out.end(), FieldValue{});
  ByteReader r(input);
  while (!r.empty()) {
    auto key = read_key(r);
    if (!key) return std::move(key).error().wrap(kFailurePrefix);
    // A repeated field overwrites what an earlier occurrence stored.
    if (key->number <= message.fields.size()) {
      const Field& field = message.fields[key->number - 1];
      Status s = read_field(r, field, key->wire, out[key->number - 1]);
      if (!s) {
        std::string where(kFailurePrefix);
        where += message.name;
        where += '.';
        where += field.name;
        where += ": ";
        return std::move(s).error().wrap(where);
      }
    } else {
      // Unknown fields start at level 1, so nested groups fail only past kSkipBudget levels.
      Status s = skip_field(r, *key, 1);
      if (!s) return std::move(s).error().wrap(kFailurePrefix);
    }
  }
  return {};
}

}  // namespace quendrel::codec::proto3
