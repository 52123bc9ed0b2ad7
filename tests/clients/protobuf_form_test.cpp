// The Protobuf form: what decodes to what, and the exact failure texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"
#include "wire_support.h"

namespace quendrel::clients {
namespace {

using test::hx;
using test::repeat;

// Every Protobuf decode failure except the length check is expected to start with this prefix, so
// fail() builds the whole expected text by appending the detail after it.
constexpr std::string_view kFail = "CBOR decode: failed to decode Protobuf message: ";
// This text is compared whole, with no prefix, because the length check runs only after a
// successful field decode and reports on its own.
constexpr std::string_view kMismatch = "payload_size/content_length/args_length mismatch";

// One table row: when `want` holds a record, the decode must succeed and equal it by operator==;
// when it is nullopt, the decode must fail and its message must equal `error` exactly, not just
// contain it.
template <class R>
struct Case {
  const char* what;
  Bytes input;
  std::optional<R> want;  // else `error` is the whole failure text
  std::string error = {};
};

// Decodes every row's input in the Protobuf form only; the other forms are covered by the
// round-trip and worked-example tests.
template <class R, class Dec>
void run(const std::vector<Case<R>>& cases, Dec decode) {
  for (const auto& c : cases) {
    // Tags any failure below with the row's description, since all rows share one test body.
    SCOPED_TRACE(c.what);
    auto got = decode(c.input, PayloadFormat::kProtobuf);
    if (c.want) {
      // ASSERT returns from run() itself, so an unexpected failure stops the remaining rows of
      // this table, and the decoder's own message is printed.
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      // A row expected to fail that decodes instead stops here, before its message would be read.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Builds a full expected failure text, e.g. fail("invalid varint") is kFail followed by that
// detail.
std::string fail(std::string_view rest) { return std::string(kFail) + std::string(rest); }

// The passing rows show what the decoder tolerates: 32-bit fields keep only their low 32 bits, the
// last copy of a repeated field wins, fields may come in any order, and unknown fields of every
// wire type are skipped, groups included. The failing rows show that errors in a known field name
// the record and field, while errors in keys or skipped data carry no field name.
TEST(PayloadProtobuf, VuxPayloadDecoding) {
  // The largest value a ten-byte varint can hold, expected in the record's third member,
  // rtp_timestamp.
  const uint64_t max64 = UINT64_MAX;
  // Records are written positionally as media_source_id, rtp_sequence, rtp_timestamp, key_phase,
  // opus_frame. Group depth is limited: 100 nested groups decode, but 101 fail, and a field inside
  // 100 groups also fails because it sits at level 101.
  std::vector<Case<VuxPayload>> cases = {
      {"empty input is the all-zero record", {}, VuxPayload{}},
      {"a 32-bit field keeps the low 32 bits", hx("08 80 80 80 80 10"), VuxPayload{}},
      {"2^32 + 5 keeps 5", hx("08 85 80 80 80 10"), VuxPayload{5, 0, 0, 0, {}}},
      {"last integer wins", hx("10 05 10 07"), VuxPayload{0, 7, 0, 0, {}}},
      {"last byte string wins", hx("2A 01 AA 2A 02 BB CC"), VuxPayload{0, 0, 0, 0, {0xBB, 0xCC}}},
      {"fields in any order", hx("2A 01 AA 20 04 18 03 10 02 08 01"), VuxPayload{1, 2, 3, 4, {0xAA}}},
      {"ten-byte varint", hx("18 FF FF FF FF FF FF FF FF FF 01"), VuxPayload{0, 0, max64, 0, {}}},
      {"over-long varint", hx("08 81 80 80 80 00"), VuxPayload{1, 0, 0, 0, {}}},
      {"over-long key", hx("88 00 05"), VuxPayload{5, 0, 0, 0, {}}},
      {"unknown varint skipped", hx("30 07 08 01"), VuxPayload{1, 0, 0, 0, {}}},
      {"unknown 64-bit skipped", hx("31 01 02 03 04 05 06 07 08 08 01"), VuxPayload{1, 0, 0, 0, {}}},
      {"unknown length-delimited skipped", hx("32 02 AA BB 08 01"), VuxPayload{1, 0, 0, 0, {}}},
      {"unknown 32-bit skipped", hx("35 01 02 03 04 08 01"), VuxPayload{1, 0, 0, 0, {}}},
      {"unknown group skipped with its fields", hx("33 08 01 2A 01 AA 3B 3C 34 08 01"),
       VuxPayload{1, 0, 0, 0, {}}},
      {"100 nested groups", concat({repeat("33", 100), repeat("34", 100)}), VuxPayload{}},

      {"wrong wire type names both", hx("0A 00"), std::nullopt,
       fail("VuxPayload.media_source_id: invalid wire type: length-delimited (expected varint)")},
      {"64-bit wire type on an integer", hx("09 00 00 00 00 00 00 00 00"), std::nullopt,
       fail("VuxPayload.media_source_id: invalid wire type: 64-bit (expected varint)")},
      {"end group on a known field", hx("0C"), std::nullopt,
       fail("VuxPayload.media_source_id: invalid wire type: end group (expected varint)")},
      {"varint on the byte string", hx("2A 01 AA 28 01"), std::nullopt,
       fail("VuxPayload.opus_frame: invalid wire type: varint (expected length-delimited)")},
      {"byte string longer than the input", hx("2A 05 AA"), std::nullopt,
       fail("VuxPayload.opus_frame: buffer underflow")},
      {"value varint cut short", hx("08 80"), std::nullopt,
       fail("VuxPayload.media_source_id: invalid varint")},
      {"tenth varint byte above 1", hx("18 FF FF FF FF FF FF FF FF FF 02"), std::nullopt,
       fail("VuxPayload.rtp_timestamp: invalid varint")},
      {"length varint cut short", hx("2A 80"), std::nullopt, fail("VuxPayload.opus_frame: invalid varint")},
      {"tag 0", hx("00"), std::nullopt, fail("invalid tag value: 0")},
      {"wire type 7", hx("07"), std::nullopt, fail("invalid wire type value: 7")},
      {"wire type 6", hx("0E"), std::nullopt, fail("invalid wire type value: 6")},
      {"key above 2^32 - 1", hx("80 80 80 80 80 01"), std::nullopt, fail("invalid key value: 34359738368")},
      {"key cut short", hx("08 01 80"), std::nullopt, fail("invalid varint")},
      {"unknown 64-bit cut short", hx("31 01 02 03 04 05 06 07"), std::nullopt, fail("buffer underflow")},
      {"unknown 32-bit cut short", hx("35 01 02 03"), std::nullopt, fail("buffer underflow")},
      {"unknown bytes cut short", hx("32 05 AA"), std::nullopt, fail("buffer underflow")},
      {"unknown varint cut short", hx("30 FF"), std::nullopt, fail("invalid varint")},
      {"end group without start", hx("34"), std::nullopt, fail("unexpected end group tag")},
      {"end group of another field", hx("33 3C"), std::nullopt, fail("unexpected end group tag")},
      {"group never ended", hx("33 08 01"), std::nullopt, fail("invalid varint")},
      {"101 nested groups", concat({repeat("33", 101), repeat("34", 101)}), std::nullopt,
       fail("recursion limit reached")},
      {"a field at the 101st level", concat({repeat("33", 100), hx("08 01"), repeat("34", 100)}),
       std::nullopt, fail("recursion limit reached")},
      {"bad key inside a group", hx("33 00"), std::nullopt, fail("invalid tag value: 0")},
  };
  // decode_vux_payload is passed as a plain function; run() calls it with each input and
  // kProtobuf.
  run(cases, decode_vux_payload);
}

// ZynSignal adds a rule after decoding: args_length must equal the size of args. Because the check
// runs only after every field is read, field order does not matter, and a decode failure is
// reported in place of the mismatch.
TEST(PayloadProtobuf, ZynSignalLengthAndFields) {
  // In "args before args_length" the length field comes last and the row still passes; the two
  // rows after it show that either field alone is a mismatch.
  std::vector<Case<ZynSignal>> cases = {
      {"empty input is the all-zero record", {}, ZynSignal{}},
      {"args before args_length", hx("32 02 AA BB 28 02"), ZynSignal{0, 0, 0, 0, 2, {0xAA, 0xBB}}},
      {"args_length without args", hx("28 02"), std::nullopt, std::string(kMismatch)},
      {"args without args_length", hx("32 01 AA"), std::nullopt, std::string(kMismatch)},
      {"field part names ZynSignal", hx("32 05 AA"), std::nullopt, fail("ZynSignal.args: buffer underflow")},
      {"a decode failure wins over the length check", hx("28 02 10"), std::nullopt,
       fail("ZynSignal.request_id: invalid varint")},
  };
  // Same table runner, now with the ZynSignal decoder.
  run(cases, decode_zyn_signal);
}

// KwoMessage narrows flags and content_type to their low 8 bits. content_length is cut to 32 bits
// first and only then compared with the content size, so a value above 2^32 whose low bits equal 1
// passes against one content byte.
TEST(PayloadProtobuf, KwoMessageNarrowFieldsAndLength) {
  // Records are positional; the fifth member is flags, the sixth content_type, the seventh
  // content_length and the last content.
  std::vector<Case<KwoMessage>> cases = {
      {"empty input is the all-zero record", {}, KwoMessage{}},
      {"flags keep their low 8 bits", hx("28 81 02"), KwoMessage{0, 0, 0, 0, 1, 0, 0, {}}},
      {"content_type keeps its low 8 bits", hx("30 FF 81 80 80 80 01"),
       KwoMessage{0, 0, 0, 0, 0, 0xFF, 0, {}}},
      {"content then its length", hx("42 01 41 38 01"), KwoMessage{0, 0, 0, 0, 0, 0, 1, {0x41}}},
      {"content_length without content", hx("38 01"), std::nullopt, std::string(kMismatch)},
      {"content_length keeps 32 bits before the check", hx("38 81 80 80 80 10 42 01 41"),
       KwoMessage{0, 0, 0, 0, 0, 0, 1, {0x41}}},
      {"field part names KwoMessage", hx("40 00"), std::nullopt,
       fail("KwoMessage.content: invalid wire type: varint (expected length-delimited)")},
  };
  // Same table runner, now with the KwoMessage decoder.
  run(cases, decode_kwo_message);
}

}  // namespace
}  // namespace quendrel::clients
