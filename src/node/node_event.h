// The records of a node's event queue: what the host learns of a node, and
// only through the JSON text of events_to_json.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/bytes.h"
#include "common/error_codes.h"
#include "node/names.h"

namespace quendrel::node {

struct StateChanged {
  NodeState from;
  NodeState to;
};

// A payload of stream 1, 2 or 3 that opened; control frames never become one.
struct PayloadReceived {
  StreamType stream_type;
  uint32_t stream_id;
  uint32_t sequence_no;
  uint16_t flags;
  uint8_t codec;  // PayloadFormat 0..2
  Bytes plaintext;
};

// An accepted control request; opcode is always one of the ten.
struct ControlReceived {
  uint32_t from;  // the request's bare sender node id
  ControlOpcode opcode;
  uint32_t transition_id;
  uint32_t request_id;
  Bytes args;
};

struct ErrorRaised {
  ErrorCode code;
  ErrorClass error_class;
  bool retryable;
  bool fatal;
  std::string reason;
};

struct EpochAdvanced {
  uint64_t epoch;
  uint32_t transition_id;
};

struct CoordinatorClaim {
  uint32_t claimant;
};

using NodeEvent =
    std::variant<StateChanged, PayloadReceived, ControlReceived, ErrorRaised, EpochAdvanced, CoordinatorClaim>;

}  // namespace quendrel::node
