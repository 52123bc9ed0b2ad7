// The signalling client: sends signals with their argument bytes, and on
// accept checks the code, the arguments' schema and whether the request id
// was already accepted in this epoch.
#pragma once

#include <cstdint>
#include <string>

#include "clients/dedupe_window.h"
#include "clients/signal_type.h"
#include "clients/wire/zyn_signal.h"
#include "common/bytes.h"
#include "common/result.h"
#include "node/frame_cipher.h"
#include "node/node.h"
#include "node/send.h"

namespace quendrel::clients {

// An accepted signal, or a request id already accepted in this epoch (then
// only request_id is meaningful).
struct ZynAccepted {
  enum class Status : uint8_t { kNew, kDuplicate };
  Status status = Status::kNew;
  SignalType type = SignalType::kJoin;
  uint32_t sender_id = 0;
  uint32_t role_claim = 0;
  uint32_t request_id = 0;
};

class ZynClient {
 public:
  // Failures: "decode: {}", "unknown signal_type: {}" or
  // "bad args schema: {}". Only a signal that passes every check enters its
  // request id.
  Result<ZynAccepted> accept(ByteView data, uint64_t epoch, PayloadFormat format);

  DedupeWindow<uint32_t>& window() { return window_; }
  const DedupeWindow<uint32_t>& window() const { return window_; }

 private:
  DedupeWindow<uint32_t> window_;
};

// zyn_client_send's work with client, node and cipher locked. The sender
// checks neither the schema nor its own window; a send in another epoch
// still empties the window.
Status zyn_send(ZynClient& client, node::Node& node, node::FrameCipher& cipher, uint32_t tag, SignalType type,
                uint32_t role_claim, uint32_t request_id, ByteView args, PayloadFormat format, OutBuffer& out);

}  // namespace quendrel::clients
