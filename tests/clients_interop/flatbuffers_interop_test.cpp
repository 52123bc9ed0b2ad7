// Our FlatBuffers form against the flatbuffers library: our buffers pass
// its Verifier and read back through the generated accessors, and buffers
// from its builder decode here to the same record.
#include <gtest/gtest.h>

#include "clients/record_generator.h"
#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"
#include "payloads_generated.h"

namespace quendrel::clients {
namespace {

namespace fb = quendrel_interop::fb;

// Every encode and decode in this file uses the FlatBuffers form.
constexpr auto kFlat = PayloadFormat::kFlatBuffers;
// Number of generated records checked for each table type.
constexpr int kRecords = 500;

// A vector that is absent reads as empty bytes, so both empty forms that vector_of writes compare
// equal to an empty record field.
Bytes vec(const ::flatbuffers::Vector<uint8_t>* v) { return v ? Bytes(v->begin(), v->end()) : Bytes{}; }

// Reads a verified table field by field through the generated accessors, so the result can be
// compared with the record that was encoded.
VuxPayload ours(const fb::VuxPayload& t) {
  return {t.media_source_id(), t.rtp_sequence(), t.rtp_timestamp(), t.key_phase(), vec(t.opus_frame())};
}
ZynSignal ours(const fb::ZynSignal& t) {
  return {t.signal_type(), t.request_id(), t.sender_id(), t.role_claim(), t.args_len(), vec(t.args())};
}
KwoMessage ours(const fb::KwoMessage& t) {
  // flags and content_type are cast to uint8_t to fit the record's fields.
  return {t.message_id(),
          t.sender_id(),
          t.timestamp_ms(),
          t.request_id(),
          static_cast<uint8_t>(t.flags()),
          static_cast<uint8_t>(t.content_type()),
          t.content_len(),
          vec(t.content())};
}

// An empty byte string either as no vector or as an empty one.
::flatbuffers::Offset<::flatbuffers::Vector<uint8_t>> vector_of(::flatbuffers::FlatBufferBuilder& b,
                                                                const Bytes& v, bool empty_as_vector) {
  // Offset 0 leaves the field absent from the table.
  if (v.empty() && !empty_as_vector) return 0;
  return b.CreateVector(v);
}

// Copies the finished buffer out, because the builder owns its memory and is destroyed when the
// caller returns.
Bytes built(::flatbuffers::FlatBufferBuilder& b) {
  return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Builds the record with the library's builder. The byte vector is created first, because
// FlatBuffers forbids creating vectors while a table is being built.
Bytes theirs(const VuxPayload& r, bool empty_as_vector) {
  ::flatbuffers::FlatBufferBuilder b;
  auto opus = vector_of(b, r.opus_frame, empty_as_vector);
  b.Finish(fb::CreateVuxPayload(b, r.media_source_id, r.rtp_sequence, r.rtp_timestamp, r.key_phase, opus));
  return built(b);
}
Bytes theirs(const ZynSignal& r, bool empty_as_vector) {
  ::flatbuffers::FlatBufferBuilder b;
  auto args = vector_of(b, r.args, empty_as_vector);
  b.Finish(
      fb::CreateZynSignal(b, r.signal_type, r.request_id, r.sender_id, r.role_claim, r.args_length, args));
  return built(b);
}
Bytes theirs(const KwoMessage& r, bool empty_as_vector) {
  ::flatbuffers::FlatBufferBuilder b;
  auto content = vector_of(b, r.content, empty_as_vector);
  b.Finish(fb::CreateKwoMessage(b, r.message_id, r.sender_id, r.timestamp_ms, r.request_id, r.flags,
                                r.content_type, r.content_length, content));
  return built(b);
}

// Our buffer must pass the library's Verifier and read back to the record. Then the library's
// buffers must decode here to the same record, in both of its forms for empty bytes.
template <class Table, class R, class Enc, class Dec>
void check(const R& record, Enc encode, Dec decode) {
  Bytes mine = encode(record, kFlat);
  ::flatbuffers::Verifier verifier(mine.data(), mine.size());
  // ASSERT stops before GetRoot reads a buffer that failed verification. The failure message
  // prints the bytes as hex.
  ASSERT_TRUE(verifier.VerifyBuffer<Table>(nullptr)) << to_hex(mine);
  EXPECT_EQ(ours(*::flatbuffers::GetRoot<Table>(mine.data())), record);
  // false writes empty bytes as an absent field, and true as an empty vector. Both must decode to
  // the same empty field.
  for (bool empty_as_vector : {false, true}) {
    auto back = decode(theirs(record, empty_as_vector), kFlat);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, record);
  }
}

TEST(PayloadFlatBuffersInterop, GeneratedRecordsMatchTheLibrary) {
  test::RecordGenerator gen(9);
  for (int i = 0; i < kRecords; ++i) {
    // Tags every failure with the index of the record that caused it.
    SCOPED_TRACE(i);
    check<fb::VuxPayload>(gen.vux(), encode_vux_payload, decode_vux_payload);
    check<fb::ZynSignal>(gen.zyn(), encode_zyn_signal, decode_zyn_signal);
    check<fb::KwoMessage>(gen.kwo(), encode_kwo_message, decode_kwo_message);
  }
}

}  // namespace
}  // namespace quendrel::clients
