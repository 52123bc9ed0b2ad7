// The CBOR form: every key required, checked in record order after the map,
// widths enforced, and the record's length check only once every key is in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"
#include "wire_support.h"

namespace quendrel::clients {
namespace {

using test::cbor_map;
using test::CborEntries;
using test::contains;
using test::hx;
using test::without;

constexpr auto kCbor = PayloadFormat::kCbor;
// All three records report a length field that disagrees with its byte field by this one text.
constexpr std::string_view kMismatch = "payload_size/content_length/args_length mismatch";

// want set means the input must decode to exactly that record; otherwise error is matched whole,
// or only as a part when partial is set.
template <class R>
struct Case {
  const char* what;
  Bytes input;
  std::optional<R> want;
  // The whole failure text, or (when `partial`) a part of it behind the
  // "CBOR decode: " prefix.
  std::string error = {};
  bool partial = false;
};

// Decodes each case as CBOR; SCOPED_TRACE puts the case text on any failure.
template <class R, class Dec>
void run(const std::vector<Case<R>>& cases, Dec decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode(c.input, kCbor);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (c.partial) {
      // rfind from position 0 matches only at the start, so this checks the prefix.
      EXPECT_EQ(got.error().message.rfind("CBOR decode: ", 0), 0u) << got.error().message;
      EXPECT_TRUE(contains(got.error().message, c.error)) << got.error().message;
    } else {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Five fields in record order: msid, seq, ts, kp and a one-byte opus.
const CborEntries kVux = {{"msid", 1u}, {"seq", 2u}, {"ts", 3u}, {"kp", 4u}, {"opus", Bytes{0xAA}}};

TEST(PayloadCbor, VuxPayloadKeys) {
  const VuxPayload full{1, 2, 3, 4, {0xAA}};
  CborEntries reversed(kVux.rbegin(), kVux.rend());
  CborEntries extra = kVux;
  extra.insert(extra.begin() + 2, {"x", Bytes{1, 2}});
  CborEntries repeated = kVux;
  repeated.push_back({"opus", Bytes{}});
  CborEntries wide_seq = kVux;
  // seq must fit 32 bits, so 2^32 is an invalid value, while ts takes the full 2^64 - 1.
  wide_seq[1].second = uint64_t{1} << 32;
  CborEntries max_ts = kVux;
  max_ts[2].second = UINT64_MAX;
  // A six-entry map: "x": [1, {"a": h'00'}] ahead of the five fields.
  Bytes nested = hx("A6 61 78 82 01 A1 61 61 41 00");
  Bytes five = cbor_map(kVux);
  // begin() + 1 drops the five-entry map's one-byte header, so its entries follow the six-entry
  // header and the nested "x" entry.
  nested.insert(nested.end(), five.begin() + 1, five.end());

  // With both msid and kp missing the error names msid, so missing fields are reported in record
  // order, not map order.
  std::vector<Case<VuxPayload>> cases = {
      {"keys in any order", cbor_map(reversed), full},
      {"unknown key ignored", cbor_map(extra), full},
      {"unknown key with a nested value ignored", nested, full},
      {"ts of 2^64 - 1", cbor_map(max_ts), VuxPayload{1, 2, UINT64_MAX, 4, {0xAA}}},
      {"missing kp", cbor_map(without(kVux, {"kp"})), std::nullopt, "CBOR decode: missing field `kp`"},
      {"missing msid and kp names msid", cbor_map(without(kVux, {"msid", "kp"})), std::nullopt,
       "CBOR decode: missing field `msid`"},
      {"repeated opus", cbor_map(repeated), std::nullopt, "CBOR decode: duplicate field `opus`"},
      {"seq of 2^32", cbor_map(wide_seq), std::nullopt, "invalid value", true},
      {"empty input", {}, std::nullopt, "", true},
      {"not a map", hx("80"), std::nullopt, "invalid type", true},
  };
  run(cases, decode_vux_payload);
}

const CborEntries kZyn = {{"t", 200u}, {"rid", 1u},  {"sid", 2u},
                          {"rc", 0u},  {"alen", 3u}, {"args", Bytes{1, 2, 3}}};

TEST(PayloadCbor, ZynSignalLengthCheckComesAfterRequiredKeys) {
  CborEntries short_args = kZyn;
  // Entry 5 is args: two bytes against alen 3.
  short_args[5].second = Bytes{1, 2};
  // Removing rc from the short-args map turns the mismatch into a missing-field error, so required
  // keys are checked first.
  std::vector<Case<ZynSignal>> cases = {
      {"matching length", cbor_map(kZyn), ZynSignal{200, 1, 2, 0, 3, {1, 2, 3}}},
      {"alen 3 with two bytes", cbor_map(short_args), std::nullopt, std::string(kMismatch)},
      {"missing rc wins over the mismatch", cbor_map(without(short_args, {"rc"})), std::nullopt,
       "CBOR decode: missing field `rc`"},
  };
  run(cases, decode_zyn_signal);
}

const CborEntries kKwo = {{"mid", 5u}, {"sid", 3u}, {"ts", 0u},  {"rid", 0u},
                          {"fl", 1u},  {"ct", 0u},  {"len", 2u}, {"body", Bytes{0x68, 0x69}}};

TEST(PayloadCbor, KwoMessageWidthsAndLength) {
  CborEntries short_body = kKwo;
  // Entry 6 is len, set to 3 against the two-byte body.
  short_body[6].second = 3u;
  CborEntries wide_flags = kKwo;
  // flags is one byte wide: 255 decodes and 256 is an invalid value.
  wide_flags[4].second = 256u;
  CborEntries max_flags = kKwo;
  max_flags[4].second = 255u;
  std::vector<Case<KwoMessage>> cases = {
      {"flags of 255", cbor_map(max_flags), KwoMessage{5, 3, 0, 0, 255, 0, 2, {0x68, 0x69}}},
      {"len 3 with a two-byte body", cbor_map(short_body), std::nullopt, std::string(kMismatch)},
      {"flags of 256", cbor_map(wide_flags), std::nullopt, "invalid value", true},
      {"missing ct", cbor_map(without(kKwo, {"ct"})), std::nullopt, "CBOR decode: missing field `ct`"},
      {"missing ts and body names ts", cbor_map(without(kKwo, {"ts", "body"})), std::nullopt,
       "CBOR decode: missing field `ts`"},
  };
  run(cases, decode_kwo_message);
}

}  // namespace
}  // namespace quendrel::clients
