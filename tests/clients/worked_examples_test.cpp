// Every documented record encodes to exactly its bytes in every form and
// decodes back to itself.
#include <gtest/gtest.h>

#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"
#include "wire_support.h"

namespace quendrel::clients {
namespace {

using test::hx;

// Short aliases for the three forms used in the example tables.
constexpr auto kCbor = PayloadFormat::kCbor;
constexpr auto kProto = PayloadFormat::kProtobuf;
constexpr auto kFlat = PayloadFormat::kFlatBuffers;

// One documented encoding: a label for traces, the form, and the expected bytes as spaced hex read
// by hx().
struct Example {
  const char* what;
  PayloadFormat format;
  const char* bytes;
};

// Checks each example in both directions against the same record.
template <class R, class Enc, class Dec>
void check_examples(const R& record, std::initializer_list<Example> examples, Enc encode, Dec decode) {
  for (const auto& ex : examples) {
    SCOPED_TRACE(ex.what);
    Bytes want = hx(ex.bytes);
    // Comparing hex text rather than raw bytes makes a mismatch print readably.
    EXPECT_EQ(to_hex(encode(record, ex.format)), to_hex(want));
    // Decodes the documented bytes, not the encoder's output, so the decoder is checked against
    // the documented encoding even when the encoder is wrong.
    auto back = decode(want, ex.format);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, record);
  }
}

// One record with every field set, in all three forms, plus a cast to an undefined form value to
// show that anything other than CBOR or Protobuf encodes and decodes as FlatBuffers.
TEST(PayloadWorkedExamples, VuxPayload) {
  check_examples(
      VuxPayload{1, 2, 3, 4, {0xAA, 0xBB, 0xCC}},
      {
          {"cbor", kCbor,
           "A5 64 6D 73 69 64 01 63 73 65 71 02 62 74 73 03 62 6B 70 04 64 6F 70 75 73 43 AA BB CC"},
          {"protobuf", kProto, "08 01 10 02 18 03 20 04 2A 03 AA BB CC"},
          {"flatbuffers", kFlat,
           "04 00 00 00  E2 FF FF FF  03 00 00 00 00 00 00 00  01 00 00 00  02 00 00 00"
           "04 00 00 00  14 00 00 00  00 00  0E 00 1C 00 0C 00 10 00 04 00 14 00 18 00"
           "03 00 00 00 AA BB CC"},
          // Another codec value than 0 and 1 selects FlatBuffers too.
          {"format 9", static_cast<PayloadFormat>(9),
           "04 00 00 00  E2 FF FF FF  03 00 00 00 00 00 00 00  01 00 00 00  02 00 00 00"
           "04 00 00 00  14 00 00 00  00 00  0E 00 1C 00 0C 00 10 00 04 00 14 00 18 00"
           "03 00 00 00 AA BB CC"},
      },
      encode_vux_payload, decode_vux_payload);
  // The all-zero record encodes to an empty Protobuf message, while its CBOR and FlatBuffers forms
  // are still non-empty.
  check_examples(VuxPayload{},
                 {
                     {"cbor, all zero", kCbor,
                      "A5 64 6D 73 69 64 00 63 73 65 71 00 62 74 73 00 62 6B 70 00 64 6F 70 75 73 40"},
                     {"protobuf, all zero", kProto, ""},
                     {"flatbuffers, all zero", kFlat,
                      "04 00 00 00  F6 FF FF FF  14 00 00 00  00 00"
                      "0E 00 08 00 00 00 00 00 00 00 00 00 04 00  00 00 00 00"},
                 },
                 encode_vux_payload, decode_vux_payload);
  // Without rtp_timestamp the table is aligned to 4 and the vtable keeps
  // its five slots.
  check_examples(VuxPayload{1, 0, 0, 0, {}},
                 {
                     {"flatbuffers, no 64-bit field", kFlat,
                      "04 00 00 00  F2 FF FF FF  01 00 00 00  14 00 00 00  00 00"
                      "0E 00 0C 00 04 00 00 00 00 00 00 00 08 00  00 00 00 00"},
                 },
                 encode_vux_payload, decode_vux_payload);
}

// A signal with no args and args_length 0, so the length check passes in every form.
TEST(PayloadWorkedExamples, ZynSignal) {
  check_examples(
      ZynSignal{100, 7, 3, 0, 0, {}},
      {
          {"cbor", kCbor,
           "A6 61 74 18 64 63 72 69 64 07 63 73 69 64 03 62 72 63 00 64 61 6C 65 6E 00"
           "64 61 72 67 73 40"},
          {"protobuf", kProto, "08 64 10 07 18 03"},
          {"flatbuffers", kFlat,
           "04 00 00 00  F0 FF FF FF  64 00 00 00  07 00 00 00  03 00 00 00  0A 00 10 00 04 00 08 00 0C 00"},
      },
      encode_zyn_signal, decode_zyn_signal);
  // args_length 3 matches the three args bytes; if either changed, decoding would fail with the
  // length mismatch.
  check_examples(ZynSignal{200, 1, 2, 0, 3, {0xA1, 0x00, 0x05}},
                 {
                     {"cbor with args", kCbor,
                      "A6 61 74 18 C8 63 72 69 64 01 63 73 69 64 02 62 72 63 00 64 61 6C 65 6E 03"
                      "64 61 72 67 73 43 A1 00 05"},
                     {"protobuf with args", kProto, "08 C8 01 10 01 18 02 28 03 32 03 A1 00 05"},
                     {"flatbuffers with args", kFlat,
                      "04 00 00 00  E8 FF FF FF  C8 00 00 00  01 00 00 00  02 00 00 00  03 00 00 00"
                      "14 00 00 00  10 00 18 00 04 00 08 00 0C 00 00 00 10 00 14 00  03 00 00 00 A1 00 05"},
                 },
                 encode_zyn_signal, decode_zyn_signal);
  // Only the Protobuf and FlatBuffers forms are documented for the all-zero signal, and its
  // Protobuf form is empty, like the all-zero VuxPayload.
  check_examples(ZynSignal{},
                 {
                     {"protobuf, all zero", kProto, ""},
                     {"flatbuffers, all zero", kFlat, "04 00 00 00  FC FF FF FF  04 00 04 00"},
                 },
                 encode_zyn_signal, decode_zyn_signal);
}

// content_length 2 matches the two content bytes, and flags is 1. The second record sets only the
// 32-bit second member, so the FlatBuffers table has no 64-bit field to align.
TEST(PayloadWorkedExamples, KwoMessage) {
  check_examples(KwoMessage{5, 3, 0, 0, 1, 0, 2, {0x68, 0x69}},
                 {
                     {"cbor", kCbor,
                      "A8 63 6D 69 64 05 63 73 69 64 03 62 74 73 00 63 72 69 64 00 62 66 6C 01 62 63 74 00"
                      "63 6C 65 6E 02 64 62 6F 64 79 42 68 69"},
                     {"protobuf", kProto, "08 05 10 03 28 01 38 02 42 02 68 69"},
                     {"flatbuffers", kFlat,
                      "04 00 00 00  E4 FF FF FF  05 00 00 00 00 00 00 00  03 00 00 00  01 00 00 00"
                      "02 00 00 00  18 00 00 00"
                      "14 00 1C 00 04 00 0C 00 00 00 00 00 10 00 00 00 14 00 18 00  02 00 00 00 68 69"},
                 },
                 encode_kwo_message, decode_kwo_message);
  // Without the 64-bit fields the table is aligned to 4 and the vtable
  // keeps its eight slots.
  check_examples(KwoMessage{0, 7, 0, 0, 0, 0, 0, {}},
                 {
                     {"flatbuffers, no 64-bit field", kFlat,
                      "04 00 00 00  F4 FF FF FF  07 00 00 00  18 00 00 00"
                      "14 00 0C 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 08 00  00 00 00 00"},
                 },
                 encode_kwo_message, decode_kwo_message);
}

}  // namespace
}  // namespace quendrel::clients
