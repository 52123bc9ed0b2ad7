/*
 * Wraps and unwraps PublicMessage framing. Content from a member sender gets a membership tag: an
 * HMAC, under the epoch's membership key, of the encoding that covers content, auth data and group
 * context. Other senders carry no tag. unprotect_public checks group and epoch, then the tag for
 * members, then the signature under the key that sender_key yields, and only after all of these
 * moves the content out.
 */
#include "mls/framing/public_message_protection.h"

#include "mls/crypto/suite.h"
#include "mls/framing/private_message_protection.h"

namespace quendrel::mls {

namespace {

Result<SecretBytes> membership_tag(const FramedContent& content, const FramedContentAuthData& auth,
                                   const GroupContext& context, ByteView membership_key) {
  QTRY_ASSIGN(Bytes tbm, authenticated_content_tbm(content, auth, context));
  return suite_mac(membership_key, tbm);
}

}  // namespace

Result<PublicMessage> protect_public(const AuthenticatedContent& content,
                                     const GroupContext& context, ByteView membership_key) {
  if (content.wire_format != WireFormat::kPublicMessage) {
    return make_error("content signed for another wire format");
  }
  if (content.content.type() == ContentType::kApplication) {
    return make_error("application data cannot be sent as a PublicMessage");
  }
  if (content.content.type() == ContentType::kCommit && !content.auth.confirmation_tag) {
    return make_error("commit without confirmation tag");
  }
  PublicMessage msg;
  msg.content = content.content;
  msg.auth = content.auth;
  if (sender_type(msg.content.sender) == SenderType::kMember) {
    QTRY_ASSIGN(SecretBytes tag, membership_tag(msg.content, msg.auth, context, membership_key));
    msg.membership_tag = tag.expose();
  }
  return msg;
}

Result<AuthenticatedContent> unprotect_public(PublicMessage message,
                                              const GroupContext& context, ByteView membership_key,
                                              const SenderSignatureKey& sender_key) {
  const FramedContent& fc = message.content;
  QTRY(check_group_and_epoch(fc.group_id, fc.epoch, context));
  if (fc.type() == ContentType::kApplication) {
    return make_error("application data cannot arrive as a PublicMessage");
  }
  if (sender_type(fc.sender) == SenderType::kMember) {
    // A member sender without a tag is refused before any MAC is computed; other sender types skip
    // this block entirely.
    if (!message.membership_tag) return make_error("membership tag missing");
    QTRY_ASSIGN(SecretBytes expected, membership_tag(fc, message.auth, context, membership_key));
    // Compared in constant time, so the time taken does not show how many leading bytes of the tag
    // matched.
    if (!ct_equal(expected.view(), *message.membership_tag)) {
      return make_error("membership tag verification failed");
    }
  }
  std::optional<Bytes> signature_key = sender_key(fc);
  // The key comes from the caller, so a sender the group does not know is refused before any
  // signature work.
  if (!signature_key) return make_error("unknown sender");
  QTRY(verify_content_signature(WireFormat::kPublicMessage, fc, message.auth.signature, *signature_key, context));
  return AuthenticatedContent{WireFormat::kPublicMessage, std::move(message.content), std::move(message.auth)};
}

}  // namespace quendrel::mls
