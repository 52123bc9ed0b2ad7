/*
 * Signs and checks a FramedContent bound to its wire format and the group context, leaving the
 * encoding to sign_framed_content and verify_framed_content. sign_content returns the content with
 * only its signature set, and verify_content_signature turns a false check into an error.
 */
#include "mls/framing/content_signing.h"

namespace quendrel::mls {

Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView signature_private, const GroupContext& context) {
  QTRY_ASSIGN(Bytes signature,
              sign_framed_content(signature_private, wire_format, content, &context));
  AuthenticatedContent out;
  out.wire_format = wire_format;
  out.content = std::move(content);
  out.auth.signature = std::move(signature);
  return out;
}

Status verify_content_signature(WireFormat wire_format, const FramedContent& content, ByteView signature,
                                ByteView signature_public, const GroupContext& context) {
  if (!verify_framed_content(signature_public, wire_format, content, &context, signature)) {
    return make_error("signature verification failed");
  }
  return {};
}

}  // namespace quendrel::mls
