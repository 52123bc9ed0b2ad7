/*
 * Converts a PublicMessage to and from wire form and builds the input of its membership tag. The
 * auth data is read according to the content type, and the tag is read only for member senders.
 */
#include "mls/messages/public_message.h"

#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const PublicMessage& v) {
  encode(w, v.content);
  encode(w, v.auth);
  // Written whenever set. Decode expects it exactly for member senders, so a round trip holds only
  // if the optional follows that rule.
  if (v.membership_tag) tls::write_opaque(w, *v.membership_tag);
}

Status decode(ByteReader& r, PublicMessage& v) {
  QTRY(decode(r, v.content));
  QTRY(decode_auth_data(r, v.content.type(), v.auth));
  // Cleared first so that a reused v never keeps an earlier message's tag.
  v.membership_tag.reset();
  if (sender_type(v.content.sender) != SenderType::kMember) return {};
  v.membership_tag.emplace();
  return tls::read_opaque(r, *v.membership_tag);
}

Result<Bytes> authenticated_content_tbm(const FramedContent& content, const FramedContentAuthData& auth,
                                        const GroupContext& context) {
  QTRY_ASSIGN(Bytes tbs, framed_content_tbs(WireFormat::kPublicMessage, content, &context));
  ByteWriter w(tbs.size() + 128);
  w.bytes(tbs);
  encode(w, auth);
  return tls::finish(w);
}

}  // namespace quendrel::mls
