/*
 * Passes an encoded client record to node::send_payload, with the format as its byte, and puts
 * "node: " before any failure's text.
 */
#include "clients/payload_send.h"

namespace quendrel::clients {

Status send_client_payload(node::Node& node, node::FrameCipher& cipher, uint32_t tag, node::StreamType type,
                           ByteView encoded, PayloadFormat format, OutBuffer& out) {
  Status sent = node::send_payload(node, cipher, tag, type, encoded, static_cast<uint8_t>(format), out);
  if (!sent.ok()) return std::move(sent).error().wrap("node: ");
  return {};
}

}  // namespace quendrel::clients
