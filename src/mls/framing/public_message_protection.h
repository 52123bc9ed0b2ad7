// PublicMessage protection: signed content sent in the clear, which a member
// sender also tags with the epoch's membership key to prove membership.
#pragma once

#include "common/bytes.h"
#include "common/result.h"
#include "mls/framing/content_signing.h"
#include "mls/messages/framed_content.h"
#include "mls/messages/group_context.h"
#include "mls/messages/public_message.h"

namespace quendrel::mls {

// Wraps signed content (wire format PublicMessage; not application data)
// and, for a member sender, adds the membership tag.
Result<PublicMessage> protect_public(const AuthenticatedContent& content,
                                     const GroupContext& context, ByteView membership_key);

// Checks the group and epoch, a member sender's membership tag, and the
// signature under the key that `sender_key` gives for the sender. The
// content is checked where it lies and then moved, never copied: it is as
// large as the message.
Result<AuthenticatedContent> unprotect_public(PublicMessage message,
                                              const GroupContext& context, ByteView membership_key,
                                              const SenderSignatureKey& sender_key);

}  // namespace quendrel::mls
