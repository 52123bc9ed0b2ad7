#include "node/events_json.h"

#include <array>
#include <cstdio>

#include "codec/json_writer.h"
#include "common/result.h"

namespace quendrel::node {

namespace {


// The upper-case opcode names of the JSON events (error texts use the
// camel-case ones of opcode_name).
std::string_view opcode_json_name(ControlOpcode op) {
  switch (op) {
    case ControlOpcode::kPrepareTransition:
      return "PREPARE_TRANSITION";
    case ControlOpcode::kReadyForTransition:
      return "READY_FOR_TRANSITION";
    case ControlOpcode::kExecuteTransition:
      return "EXECUTE_TRANSITION";
    case ControlOpcode::kAbortTransition:
      return "ABORT_TRANSITION";
    case ControlOpcode::kGroupStateDigestRequest:
      return "GROUP_STATE_DIGEST_REQUEST";
    case ControlOpcode::kGroupStateDigestResponse:
      return "GROUP_STATE_DIGEST_RESPONSE";
    case ControlOpcode::kReportInvalidCommit:
      return "REPORT_INVALID_COMMIT";
    case ControlOpcode::kCapabilitiesAdvertise:
      return "CAPABILITIES_ADVERTISE";
    case ControlOpcode::kAck:
      return "ACK";
    case ControlOpcode::kNack:
      return "NACK";
  }
  fatal("control opcode out of range");
}

// "0x" and four upper-case hexadecimal digits.
std::string_view code_hex(ErrorCode code, std::array<char, 8>& buf) {
  std::snprintf(buf.data(), buf.size(), "0x%04X", static_cast<unsigned>(code));
  return std::string_view(buf.data(), 6);
}

struct EventWriter {
  codec::JsonWriter& j;

  void operator()(const StateChanged& e) const {
    j.field("kind", "state_changed").field("from", node_state_name(e.from)).field("to", node_state_name(e.to));
  }
  // Nearly every frame received becomes one of these. Written field by
  // field it took 180 ns of a 160-byte frame's 390 ns of node work outside
  // the cipher; as one run of fixed text, numbers and base64 into room
  // taken once, about 50 ns. The text is the one the field-by-field form
  // writes (the events tests compare both).
  void operator()(const PayloadReceived& e) const {
    using W = codec::JsonWriter;
    const std::string_view name = stream_type_name(e.stream_type);
    const size_t b64 = codec::base64_size(e.plaintext.size());
    constexpr std::string_view kHead = R"("kind":"payload_received","stream_type":")";
    constexpr std::string_view kCode = R"(","stream_type_code":)";
    constexpr std::string_view kId = R"(,"stream_id":)";
    constexpr std::string_view kSeq = R"(,"sequence_no":)";
    constexpr std::string_view kFlags = R"(,"flags":)";
    constexpr std::string_view kCodec = R"(,"codec":)";
    constexpr std::string_view kText = R"(,"plaintext_b64":")";
    constexpr size_t kFixed = kHead.size() + kCode.size() + kId.size() + kSeq.size() + kFlags.size() +
                              kCodec.size() + kText.size() + 1 + 5 * W::kMaxDigits;
    j.members(kFixed + name.size() + b64, [&](char* at) {
      at = W::put(at, kHead);
      at = W::put(at, name);
      at = W::put(at, kCode);
      at = W::put_uint(at, static_cast<uint8_t>(e.stream_type));
      at = W::put(at, kId);
      at = W::put_uint(at, e.stream_id);
      at = W::put(at, kSeq);
      at = W::put_uint(at, e.sequence_no);
      at = W::put(at, kFlags);
      at = W::put_uint(at, e.flags);
      at = W::put(at, kCodec);
      at = W::put_uint(at, e.codec);
      at = W::put(at, kText);
      codec::write_base64(at, e.plaintext);
      at += b64;
      *at++ = '"';
      return at;
    });
  }
  void operator()(const ControlReceived& e) const {
    j.field("kind", "control")
        .field("from", e.from)
        .field("opcode", opcode_json_name(e.opcode))
        .field("opcode_code", static_cast<uint16_t>(e.opcode))
        .field("transition_id", e.transition_id)
        .field("request_id", e.request_id)
        .field_base64("args_b64", e.args);
  }
  void operator()(const ErrorRaised& e) const {
    std::array<char, 8> hex;
    j.field("kind", "error")
        .field("code", e.code)
        .field("code_hex", code_hex(e.code, hex))
        .field("class", e.error_class)
        .field("retryable", e.retryable)
        .field("fatal", e.fatal)
        .field("reason", e.reason);
  }
  void operator()(const EpochAdvanced& e) const {
    j.field("kind", "epoch_advanced").field("epoch", e.epoch).field("transition_id", e.transition_id);
  }
  void operator()(const CoordinatorClaim& e) const {
    j.field("kind", "coordinator_claim").field("claimant", e.claimant);
  }
};

}  // namespace

CText events_to_json(std::span<const NodeEvent> events) {
  // Grown once for most queues: a payload's base64 takes 4/3 of its bytes,
  // the rest of an event well under 256 characters.
  size_t estimate = 2;
  for (const NodeEvent& event : events) {
    estimate += 256;
    if (const auto* p = std::get_if<PayloadReceived>(&event)) estimate += codec::base64_size(p->plaintext.size());
  }
  codec::JsonWriter j(estimate);
  j.begin_array();
  for (const NodeEvent& event : events) {
    j.begin_object();
    std::visit(EventWriter{j}, event);
    j.end_object();
  }
  j.end_array();
  return j.take();
}


}  // namespace quendrel::node
