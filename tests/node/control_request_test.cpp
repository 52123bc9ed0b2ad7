/*
 * Checks the control-request codec against a fixed 32-byte wire example and a table of hand-built
 * inputs. encode_control and decode_control must round-trip, and each refused input must give an
 * exact error text. A local hex helper turns spaced hex into bytes, so each table row reads as one
 * map entry per group. Every case goes straight to decode_control, so the table pins both which
 * inputs are refused and which check wins when several faults are present.
 */
#include "node/control_request.h"

#include <gtest/gtest.h>

#include <string>

namespace quendrel::node {
namespace {

// Strips spaces only, so the spacing in the vectors is for reading. A malformed hex string fails
// the current test through EXPECT_TRUE but still returns from_hex's output.
Bytes x(std::string_view spaced) {
  std::string compact;
  for (char ch : spaced) {
    if (ch != ' ') compact.push_back(ch);
  }
  bool ok = false;
  Bytes out = from_hex(compact, &ok);
  EXPECT_TRUE(ok) << spaced;
  return out;
}

const char* const kExampleHex = "A6 626F70 01 63726964 09 63736964 07 63746964 03 64616C656E 00 6461726773 40";

TEST(ControlRequest, WorkedExampleByteForByte) {
  // The six values follow the key order of kExampleHex. The fifth, zero, matches the empty args,
  // which is the only length this example can carry.
  ControlRequest r{1, 9, 7, 3, 0, {}};
  Bytes wire = encode_control(r);
  EXPECT_EQ(wire.size(), 32u);
  EXPECT_EQ(to_hex(wire), to_hex(x(kExampleHex)));
  auto back = decode_control(wire);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, r);

  // Takes op and rid to their type maxima and pairs a length of 3 with three args bytes, so the
  // round trip passes the same length check that the table's failing rows trip.
  const ControlRequest wide{UINT16_MAX, UINT32_MAX, 123456, 70000, 3, {0xA1, 0x00, 0x05}};
  auto wide_back = decode_control(encode_control(wide));
  ASSERT_TRUE(wide_back.ok()) << wide_back.error().message;
  EXPECT_EQ(*wide_back, wide);
}

TEST(ControlRequest, DecodeOutcomes) {
  struct Case {
    const char* name;
    Bytes input;
    std::string error;  // empty: decodes
  };
  // The rows show that op is not checked against known opcodes (0 and 11 decode), that args may
  // arrive as an array when its count matches alen, and that a missing key is reported before a
  // length mismatch when both are present.
  const Case cases[] = {
      {"example", x(kExampleHex), ""},
      {"op 0 decodes", x("A6 626F70 00 63726964 09 63736964 07 63746964 03 64616C656E 00 6461726773 40"), ""},
      {"op 11 decodes", x("A6 626F70 0B 63726964 09 63736964 07 63746964 03 64616C656E 00 6461726773 40"), ""},
      {"args as array, alen matching", x("A6 626F70 01 63726964 09 63736964 07 63746964 03 64616C656E 02 6461726773 82 01 02"), ""},
      {"alen 3 with two bytes of args",
       x("A6 626F70 01 63726964 09 63736964 07 63746964 03 64616C656E 03 6461726773 42 AABB"),
       "payload_size/content_length/args_length mismatch"},
      {"alen 0 with one byte of args",
       x("A6 626F70 01 63726964 09 63736964 07 63746964 03 64616C656E 00 6461726773 41 AA"),
       "payload_size/content_length/args_length mismatch"},
      {"missing key beats the length check",
       x("A5 626F70 01 63726964 09 63746964 03 64616C656E 03 6461726773 42 AABB"), "CBOR decode: missing field `sid`"},
      {"missing args", x("A5 626F70 01 63726964 09 63736964 07 63746964 03 64616C656E 00"),
       "CBOR decode: missing field `args`"},
      {"op of 65536", x("A6 626F70 1A00010000 63726964 09 63736964 07 63746964 03 64616C656E 00 6461726773 40"),
       "CBOR decode: invalid value: integer `65536`, expected a 16-bit unsigned integer"},
      {"repeated rid", x("A6 626F70 01 63726964 09 63726964 09"), "CBOR decode: duplicate field `rid`"},
      {"not a map", x("40"), "CBOR decode: invalid type: byte string, expected a map"},
  };
  for (const auto& c : cases) {
    auto got = decode_control(c.input);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so got.error() is
      // never read on a successful decode.
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    } else {
      // ASSERT_FALSE leaves the test before got.error() would be read from a result that
      // unexpectedly succeeded.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace quendrel::node
