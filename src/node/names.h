// The node's small enumerations and the display names that its events and
// error texts carry.
#pragma once

#include <cstdint>
#include <string_view>

namespace quendrel::node {

enum class NodeState : uint8_t {
  kIdle = 0,
  kConnecting = 1,
  kEstablishingGroup = 2,
  kActive = 3,
  kResyncing = 4,
  kFailed = 5,
};

// What a frame carries; also the key kind its payload is sealed under.
enum class StreamType : uint8_t {
  kControl = 0,
  kAudio = 1,
  kText = 2,
  kSignal = 3,
};

// Stream types a receiver knows; anything above is refused before opening.
inline constexpr uint8_t kMaxStreamType = 3;

enum class ControlOpcode : uint16_t {
  kPrepareTransition = 1,
  kReadyForTransition = 2,
  kExecuteTransition = 3,
  kAbortTransition = 4,
  kGroupStateDigestRequest = 5,
  kGroupStateDigestResponse = 6,
  kReportInvalidCommit = 7,
  kCapabilitiesAdvertise = 8,
  kAck = 9,
  kNack = 10,
};

// True for the ten opcodes 1..10.
constexpr bool is_known_opcode(uint16_t op) { return static_cast<uint16_t>(op - 1) < 10; }

// "IDLE" ... "FAILED".
std::string_view node_state_name(NodeState s);
// "control", "audio", "text", "signal".
std::string_view stream_type_name(StreamType t);
// "PrepareTransition" ... "Nack", as error texts spell them.
std::string_view opcode_name(ControlOpcode op);

}  // namespace quendrel::node
