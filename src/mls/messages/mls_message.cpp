/*
 * Encodes and decodes the outer MLSMessage envelope and reads its header. The wire format picks
 * which of the five message types decode_as builds. peek_header reads only the leading fields of
 * encoded bytes, so a message can be refused before its body is parsed. header_of produces the
 * same fields from an already decoded message.
 */
#include "mls/messages/mls_message.h"

#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const MLSMessage& v) {
  w.u16be(v.version);
  // The wire format comes from the variant index, so it cannot disagree with the message written
  // after it.
  tls::write_enum(w, v.wire_format());
  std::visit([&](const auto& m) { encode(w, m); }, v.message);
}

namespace {

template <class T>
Status decode_as(ByteReader& r, MLSMessage& v) {
  // The message is decoded into a fresh value and stored only on success, so a failed decode
  // leaves v.message as it was.
  T m{};
  QTRY(decode(r, m));
  v.message = std::move(m);
  return {};
}

}  // namespace

Status decode(ByteReader& r, MLSMessage& v) {
  QTRY(tls::read_u16(r, v.version));
  WireFormat wf{};
  QTRY(tls::read_enum(r, wf, 1, 5));
  switch (wf) {
    case WireFormat::kPublicMessage: return decode_as<PublicMessage>(r, v);
    case WireFormat::kPrivateMessage: return decode_as<PrivateMessage>(r, v);
    case WireFormat::kWelcome: return decode_as<Welcome>(r, v);
    case WireFormat::kGroupInfo: return decode_as<GroupInfo>(r, v);
    case WireFormat::kKeyPackage: return decode_as<KeyPackage>(r, v);
  }
  return tls::undefined_enum();
}

Result<MessageHeader> peek_header(ByteView message) {
  ByteReader r(message);
  MessageHeader h;
  QTRY(tls::read_u16(r, h.version));
  QTRY(tls::read_enum(r, h.wire_format, 1, 5));
  // These reads follow FramedContent's field order; the authenticated data is read only to step
  // past it.
  if (h.wire_format == WireFormat::kPublicMessage) {
    // The view points into `message` without copying, so the header is valid only while those
    // bytes live.
    QTRY(tls::read_opaque_view(r, h.group_id));
    QTRY(tls::read_u64(r, h.epoch));
    QTRY(decode(r, h.sender.emplace()));
    ByteView authenticated_data;
    QTRY(tls::read_opaque_view(r, authenticated_data));
    QTRY(tls::read_enum(r, h.content_type, 1, 3));
    // A proposal's type is read directly after the content type, as the first field of its body,
    // with bounds 1 and 7.
    if (h.content_type == ContentType::kProposal) QTRY(tls::read_enum(r, h.proposal_type.emplace(), 1, 7));
  } else if (h.wire_format == WireFormat::kPrivateMessage) {
    QTRY(tls::read_opaque_view(r, h.group_id));
    QTRY(tls::read_u64(r, h.epoch));
    // A private message's sender is encrypted, so the sender and proposal type stay unset.
    QTRY(tls::read_enum(r, h.content_type, 1, 3));
  }
  // For the other three formats, only the version and wire format are read, and the remaining
  // bytes are not checked.
  return h;
}

MessageHeader header_of(const MLSMessage& message) {
  MessageHeader h;
  h.version = message.version;
  h.wire_format = message.wire_format();
  if (const auto* pub = std::get_if<PublicMessage>(&message.message)) {
    const FramedContent& fc = pub->content;
    // group_id views the decoded message's storage, so the header must not outlive or outlast
    // changes to `message`.
    h.group_id = fc.group_id;
    h.epoch = fc.epoch;
    h.content_type = fc.type();
    h.sender = fc.sender;
    if (const auto* p = std::get_if<Proposal>(&fc.content)) h.proposal_type = p->type();
  } else if (const auto* priv = std::get_if<PrivateMessage>(&message.message)) {
    h.group_id = priv->group_id;
    h.epoch = priv->epoch;
    h.content_type = priv->content_type;
  }
  return h;
}

}  // namespace quendrel::mls
