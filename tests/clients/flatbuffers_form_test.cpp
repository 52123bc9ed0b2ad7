// The FlatBuffers form: root verification, per-slot bounds checks and how
// each record reports them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"
#include "wire_support.h"

namespace quendrel::clients {
namespace {

using test::flat_table;
using test::hx;

constexpr auto kFlat = PayloadFormat::kFlatBuffers;
constexpr std::string_view kMismatch = "payload_size/content_length/args_length mismatch";
// VuxPayload reports a bad slot with this text, where ZynSignal and KwoMessage report kMismatch.
constexpr std::string_view kFieldError = "CBOR decode: flatbuffers field error";

// The whole text a failed root check gives, naming the reading function and the reason.
std::string root_failure(std::string_view reader, std::string_view reason) {
  return "CBOR decode: In " + std::string(reader) + " reading the root at byte 0: " + std::string(reason);
}

// Each bad buffer fails root verification in all three decoders with the same reason, only the
// reader's name differs.
TEST(PayloadFlatBuffers, RootVerificationNamesTheRecordsReader) {
  struct Case {
    const char* what;
    Bytes input;
    std::string reason;
  };
  // flat_table's fourth argument sets the vtable length: odd 5 and short 2 are rejected by value,
  // and 14 as running past the buffer.
  const Case cases[] = {
      {"empty", {}, "Invalid offset"},
      {"three bytes", hx("04 00 00"), "Invalid offset"},
      {"four zero bytes", hx("00 00 00 00"), "Invalid vtable length (length = 0)"},
      {"table without room for its vtable offset", hx("04 00 00 00 FC FF FF"), "Invalid offset"},
      {"root offset past the end", hx("FF FF FF FF 00 00 00 00"), "Invalid offset"},
      {"vtable before the buffer", hx("04 00 00 00 10 00 00 00"), "Invalid offset"},
      {"vtable past the end", hx("04 00 00 00 9C FF FF FF 04 00 04 00"), "Invalid offset"},
      {"vtable with one byte left", hx("04 00 00 00 FB FF FF FF 04"), "Invalid offset"},
      {"vtable length 5", flat_table({}, {}, {}, 5), "Invalid vtable length (length = 5)"},
      {"vtable length 2", flat_table({}, {}, {}, 2), "Invalid vtable length (length = 2)"},
      {"vtable longer than the buffer", flat_table({}, {}, {}, 14), "Invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto vux = decode_vux_payload(c.input, kFlat);
    ASSERT_FALSE(vux.ok());
    EXPECT_EQ(vux.error().message, root_failure("read_vux_payload_table", c.reason));
    auto zyn = decode_zyn_signal(c.input, kFlat);
    ASSERT_FALSE(zyn.ok());
    EXPECT_EQ(zyn.error().message, root_failure("read_zyn_signal_table", c.reason));
    auto kwo = decode_kwo_message(c.input, kFlat);
    ASSERT_FALSE(kwo.ok());
    EXPECT_EQ(kwo.error().message, root_failure("read_kwo_message_table", c.reason));
  }
}

// The all-zero VuxPayload: root, vtable offset, opus_frame offset (20),
// padding, five-slot vtable, empty byte string.
Bytes vux_zero_with(std::string_view opus_offset, std::string_view opus_length) {
  // Only the opus offset and length vary; 14 00 00 00 with length 0 is the well-formed buffer the
  // cases bend.
  return concat({hx("04 00 00 00 F6 FF FF FF"), hx(opus_offset),
                 hx("00 00 0E 00 08 00 00 00 00 00 00 00 00 00 04 00"), hx(opus_length)});
}

// flat_table takes the table's data and the vtable's slot offsets; a zero offset means the field
// is absent and takes its default.
TEST(PayloadFlatBuffers, VuxPayloadSlots) {
  struct Case {
    const char* what;
    Bytes input;
    std::optional<VuxPayload> want;  // else "flatbuffers field error"
  };
  // Slots are checked against the buffer's end only: offset 0x0C lets a 4-byte seq end exactly at
  // the end and reads what lies there, 0x0D leaves three bytes and fails, and an 8-bit-wider ts
  // slot at 0x0C runs past it.
  const Case cases[] = {
      {"two slots only", flat_table(hx("09 00 00 00 0A 00 00 00"), {4, 8}), VuxPayload{9, 10, 0, 0, {}}},
      {"extra slots ignored", flat_table(hx("09 00 00 00"), {4, 0, 0, 0, 0, 4, 4}),
       VuxPayload{9, 0, 0, 0, {}}},
      {"zero entries are absent", flat_table(hx("09 00 00 00"), {0, 0, 0, 0, 0}), VuxPayload{}},
      {"bytes after the last object ignored",
       concat({vux_zero_with("14 00 00 00", "00 00 00 00"), hx("DE AD BE EF")}), VuxPayload{}},
      {"scalar ending exactly at the buffer's end", flat_table(hx("09 00 00 00"), {4, 0x0C}),
       VuxPayload{9, 0x000C0004, 0, 0, {}}},
      {"scalar within 3 bytes of the end", flat_table(hx("09 00 00 00"), {4, 0x0D}), std::nullopt},
      {"64-bit scalar running past the end", flat_table(hx("09 00 00 00"), {0, 0, 0x0C}), std::nullopt},
      {"opus offset past the end", vux_zero_with("FF 00 00 00", "00 00 00 00"), std::nullopt},
      {"opus offset leaving no room for its length", vux_zero_with("15 00 00 00", "00 00 00 00"),
       std::nullopt},
      {"opus length past the end", vux_zero_with("14 00 00 00", "01 00 00 00"), std::nullopt},
      {"opus offset field past the end", flat_table({}, {0, 0, 0, 0, 0x0E}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_vux_payload(c.input, kFlat);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, kFieldError);
    }
  }
}

// ZynSignal turns every bounds failure into the length-mismatch text; a four-byte vtable with no
// slots decodes to the all-default record.
TEST(PayloadFlatBuffers, ZynSignalReportsBoundsAsLengthMismatch) {
  struct Case {
    const char* what;
    Bytes input;
    std::optional<ZynSignal> want;  // else LengthMismatch
  };
  const Case cases[] = {
      {"four-byte vtable", hx("04 00 00 00 FC FF FF FF 04 00 04 00"), ZynSignal{}},
      {"args offset past the end", flat_table(hx("03 00 00 00 40 00 00 00"), {0, 0, 0, 0, 4, 8}),
       std::nullopt},
      {"scalar past the end", flat_table(hx("01 00 00 00"), {0x12}), std::nullopt},
      {"args_length without args", flat_table(hx("02 00 00 00"), {0, 0, 0, 0, 4}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_zyn_signal(c.input, kFlat);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, kMismatch);
    }
  }
}

// Flags read only the slot's first byte, so 01 02 gives flags 1, yet the whole 4-byte slot must
// lie inside the buffer; text content follows the same length rule as signal args.
TEST(PayloadFlatBuffers, KwoMessageNarrowSlotsAndBounds) {
  struct Case {
    const char* what;
    Bytes input;
    std::optional<KwoMessage> want;  // else LengthMismatch
  };
  const Case cases[] = {
      {"flags slot keeps its first byte", flat_table(hx("01 02 00 00"), {0, 0, 0, 0, 4}),
       KwoMessage{0, 0, 0, 0, 1, 0, 0, {}}},
      // The kept byte lies inside the buffer, the 4-byte slot does not.
      {"flags slot running past the end", flat_table(hx("01 02 00 00"), {0, 0, 0, 0, 21}), std::nullopt},
      {"content offset past the end", flat_table(hx("00 01 00 00"), {0, 0, 0, 0, 0, 0, 0, 4}), std::nullopt},
      {"content_length without content", flat_table(hx("02 00 00 00"), {0, 0, 0, 0, 0, 0, 4}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_kwo_message(c.input, kFlat);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, kMismatch);
    }
  }
}

}  // namespace
}  // namespace quendrel::clients
