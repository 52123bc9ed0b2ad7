/*
 * Maps the node's enumerations to the display names that events and error texts carry; each switch
 * returns a string literal, so the returned views never dangle.
 */
#include "node/names.h"

#include "common/result.h"

namespace quendrel::node {

std::string_view node_state_name(NodeState s) {
  switch (s) {
    case NodeState::kIdle:
      return "IDLE";
    case NodeState::kConnecting:
      return "CONNECTING";
    case NodeState::kEstablishingGroup:
      return "ESTABLISHING_GROUP";
    case NodeState::kActive:
      return "ACTIVE";
    case NodeState::kResyncing:
      return "RESYNCING";
    case NodeState::kFailed:
      return "FAILED";
  }
  // Reached only for a value outside the six enumerators, such as a NodeState cast from an
  // arbitrary byte; fatal ends the call rather than returning a view.
  fatal("node state out of range");
}

std::string_view stream_type_name(StreamType t) {
  switch (t) {
    case StreamType::kControl:
      return "control";
    case StreamType::kAudio:
      return "audio";
    case StreamType::kText:
      return "text";
    case StreamType::kSignal:
      return "signal";
  }
  // A raw byte above kMaxStreamType cast to StreamType ends here.
  fatal("stream type out of range");
}

// These camel-case spellings serve error texts; the JSON events use the upper-case names in
// opcode_json_name.
std::string_view opcode_name(ControlOpcode op) {
  switch (op) {
    case ControlOpcode::kPrepareTransition:
      return "PrepareTransition";
    case ControlOpcode::kReadyForTransition:
      return "ReadyForTransition";
    case ControlOpcode::kExecuteTransition:
      return "ExecuteTransition";
    case ControlOpcode::kAbortTransition:
      return "AbortTransition";
    case ControlOpcode::kGroupStateDigestRequest:
      return "GroupStateDigestRequest";
    case ControlOpcode::kGroupStateDigestResponse:
      return "GroupStateDigestResponse";
    case ControlOpcode::kReportInvalidCommit:
      return "ReportInvalidCommit";
    case ControlOpcode::kCapabilitiesAdvertise:
      return "CapabilitiesAdvertise";
    case ControlOpcode::kAck:
      return "Ack";
    case ControlOpcode::kNack:
      return "Nack";
  }
  // Opcode 0 or any value above 10 falls through to here; is_known_opcode tests that same range on
  // a raw uint16_t.
  fatal("control opcode out of range");
}

}  // namespace quendrel::node
