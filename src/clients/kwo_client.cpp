/*
 * Accepts and sends text messages. accept moves the window to the given epoch before decoding, so
 * even a failed decode empties a window of another epoch. Only a decoded message is recorded.
 * kwo_send moves the window to the node's epoch but records nothing.
 */
#include "clients/kwo_client.h"

#include "clients/payload_send.h"

namespace quendrel::clients {

Result<KwoAccepted> KwoClient::accept(ByteView data, uint64_t epoch, PayloadFormat format) {
  window_.enter_epoch(epoch);
  Result<KwoMessage> decoded = decode_kwo_message(data, format);
  if (!decoded.ok()) return std::move(decoded).error().wrap("decode: ");
  KwoAccepted out{KwoAccepted::Status::kNew, std::move(decoded).value()};
  // A duplicate still returns the full decoded message, with only its status changed.
  if (!window_.insert_new({out.message.sender_id, out.message.message_id})) {
    out.status = KwoAccepted::Status::kDuplicate;
  }
  return out;
}

KwoMessage kwo_outgoing_message(const node::Node& node, uint64_t message_id, ByteView text) {
  KwoMessage m;
  m.message_id = message_id;
  m.sender_id = node.node_id();
  m.flags = 1;
  m.content_length = static_cast<uint32_t>(text.size());
  m.content.assign(text.begin(), text.end());
  return m;
}

Status kwo_send(KwoClient& client, node::Node& node, node::FrameCipher& cipher, uint32_t tag, uint64_t message_id,
                ByteView text, PayloadFormat format, OutBuffer& out) {
  // This runs before the send, so the first send in a new epoch forgets the old epoch's ids.
  client.window().enter_epoch(node.epoch());
  return send_client_payload(node, cipher, tag, node::StreamType::kText,
                             encode_kwo_message(kwo_outgoing_message(node, message_id, text), format), format,
                             out);
}

}  // namespace quendrel::clients
