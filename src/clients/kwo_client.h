// The text client: sends UTF-8 text messages, and on accept drops a message
// whose (sender id, message id) pair it already accepted in this epoch.
#pragma once

#include <cstdint>
#include <utility>

#include "clients/dedupe_window.h"
#include "clients/wire/kwo_message.h"
#include "common/bytes.h"
#include "common/result.h"
#include "node/frame_cipher.h"
#include "node/node.h"
#include "node/send.h"

namespace quendrel::clients {

// (sender_id, message_id): equal when both members are.
using KwoMessageKey = std::pair<uint32_t, uint64_t>;

// A new or duplicate message; both carry the whole decoded record.
struct KwoAccepted {
  enum class Status : uint8_t { kNew, kDuplicate };
  Status status = Status::kNew;
  KwoMessage message;
};

class KwoClient {
 public:
  // Failure: "decode: {}" (a length mismatch included), which enters
  // nothing into the window.
  Result<KwoAccepted> accept(ByteView data, uint64_t epoch, PayloadFormat format);

  DedupeWindow<KwoMessageKey>& window() { return window_; }
  const DedupeWindow<KwoMessageKey>& window() const { return window_; }

 private:
  DedupeWindow<KwoMessageKey> window_;
};

// The record kwo_client_send builds for this node: flags 1, the text as
// content with its length, timestamp, request id and content type 0.
KwoMessage kwo_outgoing_message(const node::Node& node, uint64_t message_id, ByteView text);

// kwo_client_send's work with client, node and cipher locked; the text is
// already known to be UTF-8. The message itself is not entered into the
// window, but a send in another epoch empties it.
Status kwo_send(KwoClient& client, node::Node& node, node::FrameCipher& cipher, uint32_t tag, uint64_t message_id,
                ByteView text, PayloadFormat format, OutBuffer& out);

}  // namespace quendrel::clients
