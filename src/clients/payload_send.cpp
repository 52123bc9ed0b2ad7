#include "clients/payload_send.h"

namespace quendrel::clients {

Result<node::SentFrame> send_client_payload(node::Node& node, node::FrameCipher& cipher, uint32_t tag,
                                            node::StreamType type, ByteView encoded, PayloadFormat format) {
  Result<node::SentFrame> sent =
      node::send_payload(node, cipher, tag, type, encoded, static_cast<uint8_t>(format));
  if (!sent.ok()) return std::move(sent).error().wrap("node: ");
  return sent;
}

}  // namespace quendrel::clients
