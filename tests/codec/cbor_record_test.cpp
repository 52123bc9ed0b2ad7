/*
 * Tests encode_cbor_record and decode_cbor_record. Both map a struct to a CBOR map through a table
 * of CborField entries, each naming a key and a member; CborPresence::kOptional marks a field that
 * may be missing. Encoding writes fields in table order and leaves out an optional field that is
 * zero. Decoding accepts many forms of the same map and refuses bad input with one message that
 * follows kDecodePrefix. The accepted forms include any key order, indefinite lengths, longer
 * heads, tags, bignums, chunked strings, arrays standing for bytes and unknown keys. Each case
 * also goes through expect_readers_agree, which compares the default reader with kGeneralOnly.
 * Both must give the same record or the same message.
 */
#include "codec/cbor_record.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codec/codec_error.h"

namespace quendrel::codec {
namespace {

// One field of every kind the engine knows, and one optional field.
struct Sample {
  // One member of each integer width, a byte string, and an 8-bit optional member.
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  Bytes e;
  uint8_t f = 0;
  // Defaulted equality, so EXPECT_EQ compares whole records.
  bool operator==(const Sample&) const = default;
};

// The field table for Sample. Keys are the single letters of the member names, and only f may be
// missing.
constexpr CborField<Sample> kSampleFields[] = {
    {"a", &Sample::a}, {"b", &Sample::b}, {"c", &Sample::c},
    {"d", &Sample::d}, {"e", &Sample::e}, {"f", &Sample::f, CborPresence::kOptional},
};

// Hex with spaces for readability.
Bytes x(std::string_view spaced) {
  // Drops the spaces, then parses the rest. A malformed literal fails the test through ok, not
  // silently.
  std::string compact;
  for (char ch : spaced) {
    if (ch != ' ') compact.push_back(ch);
  }
  bool ok = false;
  Bytes out = from_hex(compact, &ok);
  EXPECT_TRUE(ok) << spaced;
  return out;
}

// Joins the parts in order into one buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) append(out, p);
  return out;
}

// n nested arrays around 0 (the innermost holds the integer).
Bytes nested_arrays(size_t n) {
  // One head byte per level, then the innermost 0. For example, nested_arrays(255) is 256 bytes
  // long.
  Bytes out(n, 0x81);
  out.push_back(0x00);
  return out;
}

// The canonical entries of {a:1, b:2, c:3, d:4, e:h'AA'}.
const char* const kA = "6161 01";
const char* const kB = "6162 02";
const char* const kC = "6163 03";
const char* const kD = "6164 04";
const char* const kE = "6165 41AA";
// The record those five entries encode. f is not among them, so it is 0.
const Sample kBase{1, 2, 3, 4, {0xaa}, 0};

Bytes map5(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
           std::string_view e) {
  return cat({x("A5"), x(a), x(b), x(c), x(d), x(e)});
}

// The reader of the form this library writes, which declines every other
// form, and the general rules give one outcome.
void expect_readers_agree(ByteView input, const std::string& name) {
  // The default reader versus the general rules alone.
  auto both = decode_cbor_record(input, std::span<const CborField<Sample>>(kSampleFields));
  auto general = decode_cbor_record(input, std::span<const CborField<Sample>>(kSampleFields),
                                    cbor_detail::Readers::kGeneralOnly);
  // Both must succeed or both fail. Then the records must be equal, or the messages must be
  // identical.
  ASSERT_EQ(both.ok(), general.ok()) << name;
  if (general.ok()) {
    EXPECT_EQ(*both, *general) << name;
  } else {
    EXPECT_EQ(both.error().message, general.error().message) << name;
  }
}

TEST(CborRecord, EncodesInDescriptionOrderAndLeavesOutZeroOptionals) {
  // kBase encodes exactly as the five entries in table order. f is left out because it is 0.
  EXPECT_EQ(to_hex(encode_cbor_record(kBase, kSampleFields)), to_hex(map5(kA, kB, kC, kD, kE)));

  // A nonzero f adds a sixth entry after e, and the head then counts six.
  Sample with_f = kBase;
  with_f.f = 7;
  EXPECT_EQ(to_hex(encode_cbor_record(with_f, kSampleFields)),
            to_hex(cat({x("A6"), x(kA), x(kB), x(kC), x(kD), x(kE), x("6166 07")})));

  // Every integer at its maximum and a 300-byte e survive a round trip, so the widest heads decode
  // back.
  const Sample wide{255, 65535, 0xffffffffu, UINT64_MAX, Bytes(300, 0x5a), 255};
  Bytes wire = encode_cbor_record(wide, kSampleFields);
  auto back = decode_cbor_record(wire, kSampleFields);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, wide);
}

struct Accepted {
  const char* name;
  Bytes input;
  Sample want;
};

TEST(CborRecord, AcceptsEveryFormOfTheSameRecord) {
  Sample with_f = kBase;
  with_f.f = 9;
  Sample big_d = kBase;
  big_d.d = UINT64_MAX;
  Sample d5 = kBase;
  d5.d = 5;
  Sample d0 = kBase;
  d0.d = 0;
  Sample c7 = kBase;
  c7.c = 7;
  Sample e3 = kBase;
  e3.e = {0xaa, 0xbb, 0xcc};
  Sample e_empty = kBase;
  e_empty.e.clear();

  // A text key of exactly 4096 bytes, the most the decoder allows; the 4097-byte key below is
  // refused.
  const std::string key_4096 = "79 1000" + std::string(2 * 4096, '7');  // 4096 x "w"
  const Accepted cases[] = {
      {"canonical", map5(kA, kB, kC, kD, kE), kBase},
      {"any key order", map5(kE, kD, kC, kB, kA), kBase},
      {"byte-string keys", cat({x("A5 4161 01 4162 02 4163 03 4164 04 4165 41AA")}), kBase},
      {"indefinite map", cat({x("BF"), x(kA), x(kB), x(kC), x(kD), x(kE), x("FF")}), kBase},
      {"longer heads",
       map5("6161 1801", "6162 1A00000002", "6163 1B0000000000000003", "6164 1B0000000000000004",
            "6165 5A00000001 AA"),
       kBase},
      {"tags before map, key and value",
       cat({x("D9D9F7 C0 A5 C1 6161 C2C3 01"), x(kB), x(kC), x(kD), x("D820 6165 D818 41AA")}), kBase},
      {"optional present", cat({x("A6"), x(kA), x(kB), x(kC), x(kD), x(kE), x("6166 09")}), with_f},
      {"bignum", map5(kA, kB, kC, "6164 C2 4105", kE), d5},
      {"bignum with leading zeros", map5(kA, kB, kC, "6164 C2 4A 00000000000000000005", kE), d5},
      {"bignum of 8 bytes", map5(kA, kB, kC, "6164 C2 48 FFFFFFFFFFFFFFFF", kE), big_d},
      {"empty bignum", map5(kA, kB, kC, "6164 C2 40", kE), d0},
      {"chunked bignum", map5(kA, kB, kC, "6164 C2 5F 4100 4105 FF", kE), d5},
      {"tag 3 before an integer is skipped", map5(kA, kB, "6163 C3 07", kD, kE), c7},
      {"chunked byte string", map5(kA, kB, kC, kD, "6165 5F 42AABB 40 41CC FF"), e3},
      {"array of bytes", map5(kA, kB, kC, kD, "6165 83 18AA 18BB 18CC"), e3},
      {"indefinite array of bytes", map5(kA, kB, kC, kD, "6165 9F 18AA 18BB 18CC FF"), e3},
      {"array with long heads and tags", map5(kA, kB, kC, kD, "6165 83 1900AA C0 18BB C2 41CC"), e3},
      {"empty chunked byte string", map5(kA, kB, kC, kD, "6165 5F FF"), e_empty},
      {"tag before byte string", map5(kA, kB, kC, kD, "6165 C2 43AABBCC"), e3},
      {"unknown keys with well-formed values",
       cat({x("AA"), x(kA), x("627A7A 8401 A1 6178 4100 3903E7 C1 05"), x(kB), x("41 7A F5"), x(kC),
            x("627A7B 9F F4 F6 F7 F93C00 FA3FC00000 FB3FF8000000000000 FF"), x(kD),
            x("627A7C 7F 626162 62C3A9 FF 627A7D 5F 4101 FF"), x(kE)}),
       kBase},
      {"unknown key of 4096 bytes", cat({x("A6"), x(kA), x(kB), x(kC), x(kD), x(kE), x(key_4096), x("00")}),
       kBase},
      {"unknown value of 255 nested arrays",
       cat({x("A6"), x(kA), x(kB), x(kC), x(kD), x(kE), x("627A7A"), nested_arrays(255)}), kBase},
      {"bytes after the map are ignored", cat({map5(kA, kB, kC, kD, kE), x("FF 00 1C")}), kBase},
  };
  // Every form must decode to its record, and both readers must give the same result.
  for (const auto& c : cases) {
    auto got = decode_cbor_record(c.input, kSampleFields);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
    expect_readers_agree(c.input, c.name);
  }
}

// Near the form this library writes, in and just out of it: whichever
// reader takes each input, the outcome is the general rules'.
TEST(CborRecord, BothReadersAgreeAroundTheWrittenForm) {
  Sample with_f = kBase;
  with_f.f = 9;
  const Sample wide{255, 65535, 0xffffffffu, UINT64_MAX, Bytes(300, 0x5a), 255};
  // Inputs in and just outside the written form: wider heads, swapped or missing fields, a
  // repeated field, an out-of-range value, and truncated input.
  const std::pair<const char*, Bytes> cases[] = {
      {"written", encode_cbor_record(kBase, kSampleFields)},
      {"written with the optional", encode_cbor_record(with_f, kSampleFields)},
      {"written at full width", encode_cbor_record(wide, kSampleFields)},
      {"optional 0 written", cat({x("A6"), x(kA), x(kB), x(kC), x(kD), x(kE), x("6166 00")})},
      {"map head in two bytes", cat({x("B8 05"), x(kA), x(kB), x(kC), x(kD), x(kE)})},
      {"key head in two bytes", map5("7801 61 01", kB, kC, kD, kE)},
      {"two fields swapped", map5(kA, kC, kB, kD, kE)},
      {"a required field left out", cat({x("A4"), x(kA), x(kB), x(kD), x(kE)})},
      {"unknown key after the fields", cat({x("A6"), x(kA), x(kB), x(kC), x(kD), x(kE), x("6166 09 6167 00")})},
      {"a field repeated", cat({x("A6"), x(kA), x(kB), x(kC), x(kD), x(kE), x(kE)})},
      {"8-bit field of 256", map5("6161 190100", kB, kC, kD, kE)},
      {"more entries than fields", cat({x("A7"), x(kA), x(kB), x(kC), x(kD), x(kE), x("6166 09"), x("6166 09")})},
      {"ends inside the written form", map5(kA, kB, kC, kD, "6165 43AABB")},
      {"fewer entries than announced", cat({x("A6"), x(kA), x(kB), x(kC), x(kD), x(kE)})},
  };
  for (const auto& [name, input] : cases) expect_readers_agree(input, name);
}

struct Refused {
  const char* name;
  Bytes input;
  std::string report;
};

TEST(CborRecord, RefusesWithTheFirstFault) {
  // A sixth key of 4097 bytes, one over the limit.
  Bytes long_key = cat({x("A6"), x(kA), x(kB), x(kC), x(kD), x(kE), x("79 1001"), Bytes(4097, 'w'), x("00")});
  // The error names where the long key starts. That is right after the five canonical entries, so
  // their total size is that offset.
  const size_t head_len = map5(kA, kB, kC, kD, kE).size();  // offset of a sixth key
  // Faults are reported in the order they are met. A repeated key is refused before its malformed
  // value is read. In "first fault in input order", the 256 in the first a is reported, not the
  // duplicate a that follows it. Nesting counts from the unknown value at offset 4. A level that
  // begins at offset 259 is refused, whether arrays or tags lead up to it.
  const Refused cases[] = {
      {"empty input", {}, "unexpected end of input at offset 0"},
      {"ends inside the map", x("A5 6161 01 6162"), "unexpected end of input at offset 6"},
      {"ends inside a byte string", map5(kA, kB, kC, kD, "6165 43AABB"), "unexpected end of input at offset 18"},
      {"not a map", x("83 01 02 03"), "invalid type: array, expected a map"},
      {"text instead of a map", x("6161"), "invalid type: text string, expected a map"},
      {"integer key", x("A1 01 01"),
       "invalid type: unsigned integer `1`, expected a text or byte string key of definite length"},
      {"indefinite key", x("A1 7F 6161 FF 01"),
       "invalid type: indefinite-length text string, expected a text or byte string key of definite length"},
      {"break in a definite map", x("A2 6161 01 FF"),
       "invalid type: break, expected a text or byte string key of definite length"},
      {"key of 4097 bytes", long_key,
       "key at offset " + std::to_string(head_len) + " is longer than 4096 bytes"},
      {"key not UTF-8", x("A1 62C328 01"), "malformed item at offset 1: key: invalid utf-8 sequence of 1 bytes from index 0"},
      {"duplicate", x("A3 6161 01 6162 02 6161 01"), "duplicate field `a`"},
      {"duplicate with a malformed second value", x("A3 6161 01 6162 02 6161 1C"), "duplicate field `a`"},
      {"duplicate as byte-string key", x("A2 6165 40 4165 40"), "duplicate field `e`"},
      {"missing first of several", cat({x("A3"), x(kB), x(kD), x(kE)}), "missing field `a`"},
      {"missing one", cat({x("A4"), x(kA), x(kB), x(kD), x(kE)}), "missing field `c`"},
      {"key case matters", map5(kA, kB, kC, kD, "6145 41AA"), "missing field `e`"},
      {"8-bit field of 256", map5("6161 190100", kB, kC, kD, kE),
       "invalid value: integer `256`, expected an 8-bit unsigned integer"},
      {"16-bit field of 65536", map5(kA, "6162 1A00010000", kC, kD, kE),
       "invalid value: integer `65536`, expected a 16-bit unsigned integer"},
      {"32-bit field of 2^32", map5(kA, kB, "6163 1B0000000100000000", kD, kE),
       "invalid value: integer `4294967296`, expected a 32-bit unsigned integer"},
      {"bignum too wide for 8 bits", map5("6161 C2 420100", kB, kC, kD, kE),
       "invalid value: integer `256`, expected an 8-bit unsigned integer"},
      {"negative integer", map5(kA, kB, "6163 20", kD, kE), "unexpected negative integer"},
      {"negative bignum", map5(kA, kB, kC, "6164 C3 4101", kE), "unexpected negative integer"},
      {"bignum above 2^64-1", map5(kA, kB, kC, "6164 C2 49 010000000000000000", kE), "integer too large"},
      {"bignum of 17 bytes", map5(kA, kB, kC, "6164 C2 51 0100000000000000000000000000000000", kE),
       "bigint too large"},
      {"bytes for an integer", map5("6161 4101", kB, kC, kD, kE),
       "invalid type: byte string, expected an unsigned integer"},
      {"float for an integer", map5("6161 F93C00", kB, kC, kD, kE),
       "invalid type: floating-point number, expected an unsigned integer"},
      {"integer for bytes", map5(kA, kB, kC, kD, "6165 01"),
       "invalid type: unsigned integer `1`, expected a byte string"},
      {"text for bytes", map5(kA, kB, kC, kD, "6165 6141"), "invalid type: text string, expected a byte string"},
      {"map for bytes", map5(kA, kB, kC, kD, "6165 A0"), "invalid type: map, expected a byte string"},
      {"array element of 256", map5(kA, kB, kC, kD, "6165 82 01 190100"),
       "invalid value: integer `256`, expected an 8-bit unsigned integer"},
      {"array element that is text", map5(kA, kB, kC, kD, "6165 81 6141"),
       "invalid type: text string, expected an unsigned integer"},
      {"text chunk in a byte string", x("A1 6165 5F 41AA 6141 FF"),
       "malformed item at offset 6: chunk of an indefinite-length string is not a definite string of its type"},
      {"reserved additional information", x("A1 6161 1C"), "malformed item at offset 3: reserved additional information 28"},
      {"indefinite integer", x("A1 6161 1F"), "malformed item at offset 3: indefinite-length integer or tag"},
      {"indefinite tag", x("A1 627A7A DF 00"), "malformed item at offset 4: indefinite-length integer or tag"},
      {"unknown value is a break", x("A1 627A7A FF"), "invalid type: break, expected a data item"},
      {"unknown value is a simple value", x("A1 627A7A F0"),
       "invalid type: simple value 16, expected a known simple value"},
      {"unknown value is a one-byte simple value", x("A1 627A7A F820"),
       "invalid type: simple value 32, expected a known simple value"},
      {"unknown text not UTF-8", x("A1 627A7A 82 00 61FF"),
       "malformed item at offset 6: text string: invalid utf-8 sequence of 1 bytes from index 0"},
      {"unknown text chunk not UTF-8", x("A1 627A7A 7F 6161 61C3 FF"),
       "malformed item at offset 7: text string: incomplete utf-8 byte sequence from index 0"},
      {"unknown value of 256 nested arrays", cat({x("A1 627A7A"), nested_arrays(256)}),
       "nesting deeper than 256 levels at offset 259"},
      {"tags count while skipping", cat({x("A1 627A7A"), Bytes(255, 0xc1), x("8100")}),
       "nesting deeper than 256 levels at offset 259"},
      {"break inside an unknown map", x("A1 627A7A BF 6161 FF FF"), "invalid type: break, expected a data item"},
      {"first fault in input order", x("A2 6161 190100 6161 01"),
       "invalid value: integer `256`, expected an 8-bit unsigned integer"},
  };
  // Every input must be refused, and both readers must give the same message.
  for (const auto& c : cases) {
    auto got = decode_cbor_record(c.input, kSampleFields);
    ASSERT_FALSE(got.ok()) << c.name;
    // The whole message is compared, with kDecodePrefix in front.
    EXPECT_EQ(got.error().message, std::string(kDecodePrefix) + c.report) << c.name;
    expect_readers_agree(c.input, c.name);
  }
}

// Declared lengths and counts far beyond the input fail at its end without
// reserving what they announce.
TEST(CborRecord, HostileLengthsCostNothing) {
  // Each input announces a length or count far larger than the bytes that follow.
  const Bytes cases[] = {
      x("A1 6165 5B 7FFFFFFFFFFFFFFF AABB"),
      x("A1 6165 5B FFFFFFFFFFFFFFFF AABB"),
      x("A1 6165 9B 7FFFFFFFFFFFFFFF 01 02"),
      x("A1 6165 5F 5B 7FFFFFFFFFFFFFFF 00"),
      x("A1 627A7A 5B 7FFFFFFFFFFFFFFF 00"),
      x("A1 627A7A 7B 7FFFFFFFFFFFFFFF 00"),
      x("A1 627A7A 9B 7FFFFFFFFFFFFFFF 00"),
      x("A1 627A7A BB 7FFFFFFFFFFFFFFF 00 00"),
      x("BB 7FFFFFFFFFFFFFFF 6161 01"),
      x("A1 6164 C2 5B 7FFFFFFFFFFFFFFF 01"),
  };
  for (const auto& input : cases) {
    auto got = decode_cbor_record(input, kSampleFields);
    ASSERT_FALSE(got.ok()) << to_hex(input);
    // The expected offset is input.size(). So each case must fail by running out of bytes, not by
    // an earlier check on the announced size.
    EXPECT_EQ(got.error().message, std::string(kDecodePrefix) + "unexpected end of input at offset " +
                                       std::to_string(input.size()))
        << to_hex(input);
  }
}

// Decode errors gain the "CBOR decode: " text. length_mismatch has its own fixed text, both when
// formatted and through to_error().
TEST(CodecError, DisplayTexts) {
  EXPECT_EQ(fmt_codec_error(CodecError::decode("missing field `pl`")), "CBOR decode: missing field `pl`");
  EXPECT_EQ(fmt_codec_error(CodecError::length_mismatch()), "payload_size/content_length/args_length mismatch");
  EXPECT_EQ(CodecError::length_mismatch().to_error().message, "payload_size/content_length/args_length mismatch");
}

}  // namespace
}  // namespace quendrel::codec
