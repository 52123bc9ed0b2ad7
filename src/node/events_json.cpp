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
  void operator()(const PayloadReceived& e) const {
    j.field("kind", "payload_received")
        .field("stream_type", stream_type_name(e.stream_type))
        .field("stream_type_code", static_cast<uint8_t>(e.stream_type))
        .field("stream_id", e.stream_id)
        .field("sequence_no", e.sequence_no)
        .field("flags", e.flags)
        .field("codec", e.codec)
        .field_base64("plaintext_b64", e.plaintext);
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
