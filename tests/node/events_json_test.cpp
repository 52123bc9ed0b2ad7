/*
 * Checks events_to_json, which renders a span of node events as a JSON array. Each event becomes
 * one object with "kind" first and that kind's keys in a fixed order. The tests pin exact text for
 * every event kind, the opcode names, escaping of error reasons, array order and the empty array.
 * They also compare the payload event's output with a codec::JsonWriter built field by field, so
 * that event's own writer must produce identical text wherever it stands in the queue.
 */
#include "node/events_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json_writer.h"

namespace quendrel::node {
namespace {

std::string one(NodeEvent e) {
  // A one-element array, so the output always carries the surrounding brackets.
  const NodeEvent events[] = {std::move(e)};
  return events_to_json(events).str();
}

TEST(NodeEventsJson, EachKindWithItsKeysInOrder) {
  const struct {
    NodeEvent event;
    const char* json;
  } cases[] = {
      {StateChanged{NodeState::kEstablishingGroup, NodeState::kActive},
       R"([{"kind":"state_changed","from":"ESTABLISHING_GROUP","to":"ACTIVE"}])"},
      {PayloadReceived{StreamType::kSignal, 4294967295u, 4294967295u, 65535, 2, {0x61, 0x62, 0x63}},
       R"([{"kind":"payload_received","stream_type":"signal","stream_type_code":3,"stream_id":4294967295,)"
       R"("sequence_no":4294967295,"flags":65535,"codec":2,"plaintext_b64":"YWJj"}])"},
      {PayloadReceived{StreamType::kAudio, 0, 0, 0, 0, {}},
       R"([{"kind":"payload_received","stream_type":"audio","stream_type_code":1,"stream_id":0,)"
       R"("sequence_no":0,"flags":0,"codec":0,"plaintext_b64":""}])"},
      {ControlReceived{4294967295u, ControlOpcode::kGroupStateDigestResponse, 4294967295u, 4294967295u, {0xFF}},
       R"([{"kind":"control","from":4294967295,"opcode":"GROUP_STATE_DIGEST_RESPONSE","opcode_code":6,)"
       R"("transition_id":4294967295,"request_id":4294967295,"args_b64":"/w=="}])"},
      {ErrorRaised{8, 4, false, false, "frame decode: x"},
       R"([{"kind":"error","code":8,"code_hex":"0x0008","class":4,"retryable":false,"fatal":false,)"
       R"("reason":"frame decode: x"}])"},
      {ErrorRaised{0x3006, 3, true, true, ""},
       R"([{"kind":"error","code":12294,"code_hex":"0x3006","class":3,"retryable":true,"fatal":true,"reason":""}])"},
      {EpochAdvanced{18446744073709551615u, 4294967295u},
       R"([{"kind":"epoch_advanced","epoch":18446744073709551615,"transition_id":4294967295}])"},
      {CoordinatorClaim{0}, R"([{"kind":"coordinator_claim","claimant":0}])"},
  };
  // Each kind is tried at its numeric extremes, so no field may be cut or sign-changed. code_hex
  // is 0x plus four uppercase digits (8 gives 0x0008), while code stays decimal (0x3006 prints
  // 12294). Base64 pads as usual: three bytes give YWJj and one byte gives /w==.
  for (const auto& c : cases) EXPECT_EQ(one(c.event), c.json);
}

TEST(NodeEventsJson, EveryOpcodeHasItsUpperCaseName) {
  const char* names[] = {"PREPARE_TRANSITION",          "READY_FOR_TRANSITION",       "EXECUTE_TRANSITION",
                         "ABORT_TRANSITION",            "GROUP_STATE_DIGEST_REQUEST", "GROUP_STATE_DIGEST_RESPONSE",
                         "REPORT_INVALID_COMMIT",       "CAPABILITIES_ADVERTISE",     "ACK",
                         "NACK"};
  // The casts rely on opcodes 1 to 10 following the names' array order, so names[op - 1] is the
  // expected name and opcode_code must follow it directly.
  for (uint16_t op = 1; op <= 10; ++op) {
    const std::string json = one(ControlReceived{1, static_cast<ControlOpcode>(op), 0, 0, {}});
    EXPECT_NE(json.find(std::string(R"("opcode":")") + names[op - 1] + R"(","opcode_code":)" + std::to_string(op)),
              std::string::npos)
        << json;
  }
}

TEST(NodeEventsJson, ReasonsAreEscapedByteForByte) {
  std::string reason = "q\" b\\ n\n t\t r\r f\f bs\b one";
  reason.push_back('\x01');
  reason += " us";
  reason.push_back('\x1f');
  reason += " del\x7f slash/ \xC3\xA9";
  reason.push_back('\0');
  const std::string json = one(ErrorRaised{5, 2, false, false, reason});
  // The expected text alternates raw literals, which keep the escapes as written, with ordinary
  // ones that hold the raw DEL and UTF-8 bytes.
  EXPECT_NE(json.find(R"("reason":"q\" b\\ n\n t\t r\r f\f bs\b one\u0001 us\u001f del)"
                      "\x7f"
                      R"( slash/ )"
                      "\xC3\xA9"
                      R"(\u0000"})"),
            std::string::npos)
      << json;
}

TEST(NodeEventsJson, EventsStandInQueueOrderAndNoneGiveAnEmptyArray) {
  // An empty span gives the two-character array.
  EXPECT_EQ(events_to_json({}), "[]");
  const NodeEvent events[] = {ErrorRaised{3, 3, true, false, "got 5, expected 6"},
                              StateChanged{NodeState::kActive, NodeState::kResyncing}};
  EXPECT_EQ(events_to_json(events),
            R"([{"kind":"error","code":3,"code_hex":"0x0003","class":3,"retryable":true,"fatal":false,)"
            R"("reason":"got 5, expected 6"},{"kind":"state_changed","from":"ACTIVE","to":"RESYNCING"}])");
}

// The payload event is written in one run; in a queue, between other events,
// each reads as the field-by-field writer writes it.
TEST(NodeEventsJson, PayloadEventsReadAsTheFieldWriterWritesThem) {
  // The reference output: the payload event's keys in events_to_json's order, written one field at
  // a time.
  auto field_by_field = [](const PayloadReceived& e) {
    codec::JsonWriter j;
    j.begin_object()
        .field("kind", "payload_received")
        .field("stream_type", stream_type_name(e.stream_type))
        .field("stream_type_code", static_cast<uint8_t>(e.stream_type))
        .field("stream_id", e.stream_id)
        .field("sequence_no", e.sequence_no)
        .field("flags", e.flags)
        .field("codec", e.codec)
        .field_base64("plaintext_b64", e.plaintext)
        .end_object();
    return std::string(j.text());
  };
  const StreamType types[] = {StreamType::kControl, StreamType::kAudio, StreamType::kText, StreamType::kSignal};
  const uint32_t numbers[] = {0, 9, 10, 99, 100, 65535, 4294967295u};
  // numbers cross each point where a decimal gets another digit, and sizes cover all three base64
  // remainders, from empty up to 1200 bytes.
  const size_t sizes[] = {0, 1, 2, 3, 27, 28, 29, 160, 1200};
  std::vector<NodeEvent> events;
  std::string want = "[";
  for (size_t i = 0; i < std::size(sizes); ++i) {
    Bytes plaintext(sizes[i]);
    // b * 7 + i wraps past 255 and shifts with each event, so the plaintexts differ and use many
    // base64 characters.
    for (size_t b = 0; b < plaintext.size(); ++b) plaintext[b] = static_cast<uint8_t>(b * 7 + i);
    const uint32_t n = numbers[i % std::size(numbers)];
    // flags takes n cut to 16 bits (4294967295 gives 65535), codec cycles through 0 to 2, and
    // sequence_no is taken three numbers past stream_id in the list.
    const PayloadReceived e{types[i % 4], n, numbers[(i + 3) % std::size(numbers)], static_cast<uint16_t>(n),
                            static_cast<uint8_t>(i % 3), plaintext};
    if (i != 0) want += ",";
    want += field_by_field(e);
    events.push_back(e);
    // A claim follows the payloads at i = 1, 4 and 7, so payload objects are checked both next to
    // each other and between events of another kind.
    if (i % 3 == 1) {
      want += R"(,{"kind":"coordinator_claim","claimant":)" + std::to_string(i) + "}";
      events.push_back(CoordinatorClaim{static_cast<uint32_t>(i)});
    }
  }
  want += "]";
  EXPECT_EQ(events_to_json(events), want);
}

}  // namespace
}  // namespace quendrel::node
