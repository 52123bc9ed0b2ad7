/*
 * Accepts a signal by entering the epoch, decoding it, mapping signal_type to a SignalType and
 * checking its args schema. Only after all of that is the request id inserted into the dedupe
 * window, so a rejected signal never marks its id as seen. zyn_send enters the node's epoch into
 * the same window before building and sending.
 */
#include "clients/zyn_client.h"

#include "clients/args_schema.h"
#include "clients/payload_send.h"

namespace quendrel::clients {

Result<ZynAccepted> ZynClient::accept(ByteView data, uint64_t epoch, PayloadFormat format) {
  // The epoch is entered before decoding, so even undecodable input moves the window to this
  // epoch.
  window_.enter_epoch(epoch);
  Result<ZynSignal> decoded = decode_zyn_signal(data, format);
  if (!decoded.ok()) return std::move(decoded).error().wrap("decode: ");
  const ZynSignal& s = *decoded;
  std::optional<SignalType> type = signal_type_of(s.signal_type);
  if (!type) return make_error("unknown signal_type: " + std::to_string(s.signal_type));
  if (std::optional<std::string> bad = check_args_schema(*type, s.args)) {
    return make_error("bad args schema: " + *bad);
  }
  ZynAccepted out{ZynAccepted::Status::kNew, *type, s.sender_id, s.role_claim, s.request_id};
  // A repeated id is still returned as a success, flagged kDuplicate rather than as an error.
  if (!window_.insert_new(s.request_id)) out.status = ZynAccepted::Status::kDuplicate;
  return out;
}

Status zyn_send(ZynClient& client, node::Node& node, node::FrameCipher& cipher, uint32_t tag, SignalType type,
                uint32_t role_claim, uint32_t request_id, ByteView args, PayloadFormat format, OutBuffer& out) {
  client.window().enter_epoch(node.epoch());
  ZynSignal s;
  s.signal_type = static_cast<uint32_t>(type);
  s.request_id = request_id;
  // The sender is always the node's own id, not a value supplied by the caller.
  s.sender_id = node.node_id();
  s.role_claim = role_claim;
  // Taken from the bytes actually sent, so the receiver's length check passes.
  s.args_length = static_cast<uint32_t>(args.size());
  s.args.assign(args.begin(), args.end());
  return send_client_payload(node, cipher, tag, node::StreamType::kSignal, encode_zyn_signal(s, format), format,
                             out);
}

}  // namespace quendrel::clients
