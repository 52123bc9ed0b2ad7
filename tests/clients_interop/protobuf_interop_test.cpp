// Our Protobuf form against libprotobuf: equal bytes both ways for many
// generated records, and libprotobuf's unknown fields skipped here.
#include <gtest/gtest.h>

#include <string>

#include "clients/record_generator.h"
#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"
#include "payloads.pb.h"

namespace quendrel::clients {
namespace {

// Every encode and decode in this file uses the Protobuf form.
constexpr auto kProto = PayloadFormat::kProtobuf;
// Number of generated records checked in each test.
constexpr int kRecords = 500;

// libprotobuf keeps bytes fields in std::string. These two helpers convert between that and Bytes,
// byte for byte.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds libprotobuf's message from our record by setting every field, so its serializer gives the
// reference bytes.
quendrel_interop::VuxPayload theirs(const VuxPayload& r) {
  quendrel_interop::VuxPayload m;
  m.set_media_source_id(r.media_source_id);
  m.set_rtp_sequence(r.rtp_sequence);
  m.set_rtp_timestamp(r.rtp_timestamp);
  m.set_key_phase(r.key_phase);
  m.set_opus_frame(str(r.opus_frame));
  return m;
}
// Reads a parsed message back into our record, so it can be compared with the generated one.
VuxPayload ours(const quendrel_interop::VuxPayload& m) {
  return {m.media_source_id(), m.rtp_sequence(), m.rtp_timestamp(), m.key_phase(), bytes(m.opus_frame())};
}

quendrel_interop::ZynSignal theirs(const ZynSignal& r) {
  quendrel_interop::ZynSignal m;
  m.set_signal_type(r.signal_type);
  m.set_request_id(r.request_id);
  m.set_sender_id(r.sender_id);
  m.set_role_claim(r.role_claim);
  m.set_args_length(r.args_length);
  m.set_args(str(r.args));
  return m;
}
ZynSignal ours(const quendrel_interop::ZynSignal& m) {
  return {m.signal_type(), m.request_id(), m.sender_id(), m.role_claim(), m.args_length(), bytes(m.args())};
}

quendrel_interop::KwoMessage theirs(const KwoMessage& r) {
  quendrel_interop::KwoMessage m;
  m.set_message_id(r.message_id);
  m.set_sender_id(r.sender_id);
  m.set_timestamp_ms(r.timestamp_ms);
  m.set_request_id(r.request_id);
  m.set_flags(r.flags);
  m.set_content_type(r.content_type);
  m.set_content_length(r.content_length);
  m.set_content(str(r.content));
  return m;
}
// flags and content_type are cast to uint8_t to fit the record's fields.
KwoMessage ours(const quendrel_interop::KwoMessage& m) {
  return {m.message_id(),
          m.sender_id(),
          m.timestamp_ms(),
          m.request_id(),
          static_cast<uint8_t>(m.flags()),
          static_cast<uint8_t>(m.content_type()),
          m.content_length(),
          bytes(m.content())};
}

// Our bytes equal libprotobuf's, parse there to the same record, and its
// bytes decode here to the same record.
template <class R, class Msg, class Enc, class Dec>
void check(const R& record, Enc encode, Dec decode) {
  // The checks run in order. First the bytes are compared, then libprotobuf parses ours, then we
  // decode libprotobuf's bytes.
  Msg reference = theirs(record);
  Bytes mine = encode(record, kProto);
  std::string wire = reference.SerializeAsString();
  // Exact bytes, not just equal records, so field order, omitted fields and integer forms must
  // match libprotobuf's serializer. Comparing hex shows where a mismatch starts.
  EXPECT_EQ(to_hex(mine), to_hex(bytes(wire)));
  Msg parsed;
  // ASSERT stops before ours() reads a message that failed to parse.
  ASSERT_TRUE(parsed.ParseFromString(str(mine)));
  EXPECT_EQ(ours(parsed), record);
  // Decodes the reference bytes rather than our own, so decoding does not depend on our encoder.
  auto back = decode(bytes(wire), kProto);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, record);
}

TEST(PayloadProtobufInterop, GeneratedRecordsMatchLibprotobuf) {
  test::RecordGenerator gen(7);
  for (int i = 0; i < kRecords; ++i) {
    // Tags every failure with the index of the record that caused it.
    SCOPED_TRACE(i);
    check<VuxPayload, quendrel_interop::VuxPayload>(gen.vux(), encode_vux_payload, decode_vux_payload);
    check<ZynSignal, quendrel_interop::ZynSignal>(gen.zyn(), encode_zyn_signal, decode_zyn_signal);
    check<KwoMessage, quendrel_interop::KwoMessage>(gen.kwo(), encode_kwo_message, decode_kwo_message);
  }
}

// A newer sender's record: fields of every wire type, numbers with
// multi-byte keys and a nested message, all unknown here.
TEST(PayloadProtobufInterop, UnknownFieldsFromLibprotobufAreSkipped) {
  // A separate generator, built with 8, so these records differ from those in the first test.
  test::RecordGenerator gen(8);
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(i);
    VuxPayload record = gen.vux();
    quendrel_interop::VuxPayloadExtended m;
    m.set_media_source_id(record.media_source_id);
    m.set_rtp_sequence(record.rtp_sequence);
    m.set_rtp_timestamp(record.rtp_timestamp);
    m.set_key_phase(record.key_phase);
    m.set_opus_frame(str(record.opus_frame));
    // The extra values come from the record, so they vary with every iteration.
    m.set_extra_varint(record.rtp_timestamp ^ 0x5555);
    m.set_extra_fixed64(record.rtp_timestamp + 1);
    m.set_extra_fixed32(record.key_phase + 1);
    // The text changes with i, so its length varies.
    m.set_extra_text("more " + std::to_string(i));
    *m.mutable_extra_nested() = theirs(gen.vux());
    // i % 4 gives 0 to 3 packed values, so some records carry an empty list. With values 0, 300
    // and 600, all but the first need more than one varint byte.
    for (int k = 0; k < i % 4; ++k) m.add_extra_packed(static_cast<uint32_t>(k * 300));
    auto back = decode_vux_payload(bytes(m.SerializeAsString()), kProto);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // Decoding drops every unknown field and leaves the known ones exactly as generated.
    EXPECT_EQ(*back, record);
  }
}

}  // namespace
}  // namespace quendrel::clients
