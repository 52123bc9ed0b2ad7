// The control request: the plaintext sealed inside control-stream frames.
// The codec checks forms, widths and that "alen" matches "args"; opcode
// ranges and meanings are the node's to judge.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::node {

// Members bear the names of their CBOR keys and stand in wire order.
struct ControlRequest {
  uint16_t op = 0;     // ControlOpcode
  uint32_t rid = 0;    // request id chosen by the sending host
  uint32_t sid = 0;    // the sender's bare node id
  uint32_t tid = 0;    // the transition id the request names
  uint32_t alen = 0;   // length of args
  Bytes args;          // opaque arguments

  bool operator==(const ControlRequest&) const = default;
};

// A map of 6 entries, written as given (alen is not recomputed). Cannot fail.
Bytes encode_control(const ControlRequest& request);

// Every key is required; alen must equal the length of args. Fails with the
// text of a CodecError ("CBOR decode: ..." or the length-mismatch text).
Result<ControlRequest> decode_control(ByteView bytes);

}  // namespace quendrel::node
