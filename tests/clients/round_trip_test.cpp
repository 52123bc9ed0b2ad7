// Every record value survives every form, and a record whose length field
// disagrees with its bytes encodes but never decodes.
#include <gtest/gtest.h>

#include <tuple>

#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"
#include "record_generator.h"

namespace quendrel::clients {
namespace {

// Every check below runs once per form: CBOR, Protobuf and FlatBuffers.
constexpr PayloadFormat kFormats[] = {PayloadFormat::kCbor, PayloadFormat::kProtobuf,
                                      PayloadFormat::kFlatBuffers};
// The shared text for a length field that disagrees with its bytes; it is the same in all three
// forms.
constexpr std::string_view kMismatch = "payload_size/content_length/args_length mismatch";

// Encodes in one form and decodes the result in that same form; the record must come back equal,
// and a decode failure prints its message.
template <class R, class Enc, class Dec>
void expect_round_trip(const R& record, Enc encode, Dec decode) {
  for (auto format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    auto back = decode(encode(record, format), format);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, record);
  }
}

// A fixed seed makes every run draw the same 300 records of each kind; the generator mixes zero,
// width edges, random values and byte strings of 0 to 299 bytes.
TEST(PayloadRoundTrip, GeneratedRecordsInEveryForm) {
  test::RecordGenerator gen(20261214);
  for (int i = 0; i < 300; ++i) {
    expect_round_trip(gen.vux(), encode_vux_payload, decode_vux_payload);
    expect_round_trip(gen.zyn(), encode_zyn_signal, decode_zyn_signal);
    expect_round_trip(gen.kwo(), encode_kwo_message, decode_kwo_message);
  }
}

TEST(PayloadRoundTrip, DisagreeingLengthEncodesButFailsToDecode) {
  // args_length says 5 while args is empty.
  const ZynSignal zyn{100, 1, 2, 3, 5, {}};
  // content_length says 0 while content holds three bytes.
  const KwoMessage kwo{1, 2, 3, 4, 1, 0, 0, {0x61, 0x62, 0x63}};
  for (auto format : kFormats) {
    SCOPED_TRACE(static_cast<int>(format));
    Bytes zyn_wire = encode_zyn_signal(zyn, format);
    // The encoders write the record as given without checking the length field; only decoding
    // enforces it.
    EXPECT_FALSE(zyn_wire.empty());
    auto zyn_back = decode_zyn_signal(zyn_wire, format);
    ASSERT_FALSE(zyn_back.ok());
    EXPECT_EQ(zyn_back.error().message, kMismatch);

    auto kwo_back = decode_kwo_message(encode_kwo_message(kwo, format), format);
    ASSERT_FALSE(kwo_back.ok());
    EXPECT_EQ(kwo_back.error().message, kMismatch);
  }
}

// The audio sender encodes the host's frame without a copy into a record,
// and the receiver reads a payload's head without a copy of its frame: both
// give what the record codec gives, failures included.
TEST(PayloadRoundTrip, AudioSendAndAcceptWithoutCopies) {
  // A different seed from the test above, so this test draws its own records.
  test::RecordGenerator gen(20260101);
  for (int i = 0; i < 100; ++i) {
    const VuxPayload p = gen.vux();
    for (auto format : kFormats) {
      SCOPED_TRACE(static_cast<int>(format));
      // The numeric fields with an empty frame; the frame is passed on its own, so encoding must
      // not need it inside the record.
      const VuxPayload numbers{p.media_source_id, p.rtp_sequence, p.rtp_timestamp, p.key_phase, {}};
      const Bytes wire = encode_outgoing_vux_payload(numbers, p.opus_frame, format);
      // The send path must be byte-identical to encoding the full record.
      EXPECT_EQ(wire, encode_vux_payload(p, format));
      // The head decode reports opus_frame_size rather than the frame bytes; the tuple compares it
      // with the frame's real length.
      auto head = decode_vux_payload_head(wire, format);
      ASSERT_TRUE(head.ok()) << head.error().message;
      EXPECT_EQ(std::make_tuple(head->media_source_id, head->rtp_sequence, head->rtp_timestamp, head->key_phase,
                                head->opus_frame_size),
                std::make_tuple(p.media_source_id, p.rtp_sequence, p.rtp_timestamp, p.key_phase,
                                p.opus_frame.size()));
    }
  }
  // Inputs that are empty, truncated or malformed; in each form the head and full decoders must
  // agree on success, and on failure their messages must match exactly.
  for (const Bytes& bad : {Bytes{}, Bytes{0xA0}, Bytes{0x08, 0x01, 0x12, 0x05}, Bytes{0x04, 0, 0, 0}}) {
    for (auto format : kFormats) {
      auto full = decode_vux_payload(bad, format);
      auto head = decode_vux_payload_head(bad, format);
      ASSERT_EQ(head.ok(), full.ok());
      if (!full.ok()) {
        EXPECT_EQ(head.error().message, full.error().message);
      }
    }
  }
}

// The CBOR entry points are the CBOR form of the format-driven ones.
TEST(PayloadRoundTrip, CborEntryPointsMatchTheFormatDrivenOnes) {
  // Each length field matches its bytes (args_length 1 with one arg byte, content_length 1 with
  // one content byte), so all three decodes must succeed.
  const VuxPayload vux{7, 8, 9, 10, {1}};
  const ZynSignal zyn{100, 1, 2, 3, 1, {9}};
  const KwoMessage kwo{1, 2, 3, 4, 1, 0, 1, {0x61}};
  EXPECT_EQ(encode_vux_payload_cbor(vux), encode_vux_payload(vux, PayloadFormat::kCbor));
  EXPECT_EQ(encode_zyn_signal_cbor(zyn), encode_zyn_signal(zyn, PayloadFormat::kCbor));
  EXPECT_EQ(encode_kwo_message_cbor(kwo), encode_kwo_message(kwo, PayloadFormat::kCbor));
  EXPECT_EQ(*decode_vux_payload_cbor(encode_vux_payload_cbor(vux)), vux);
  EXPECT_EQ(*decode_zyn_signal_cbor(encode_zyn_signal_cbor(zyn)), zyn);
  EXPECT_EQ(*decode_kwo_message_cbor(encode_kwo_message_cbor(kwo)), kwo);
}

}  // namespace
}  // namespace quendrel::clients
