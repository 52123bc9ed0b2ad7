// PrivateMessage protection: signed content encrypted under the sender's
// next ratchet key, with the sender hidden in encrypted sender data; and the
// reverse, which authenticates everything before handing the content back.
#pragma once

#include "common/bytes.h"
#include "common/result.h"
#include "mls/framing/content_signing.h"
#include "mls/messages/framed_content.h"
#include "mls/messages/group_context.h"
#include "mls/messages/private_message.h"
#include "mls/secret_tree/secret_tree.h"

namespace quendrel::mls {

// The epoch's keys that protect PrivateMessages: a sender's ratchet moves
// with every message it sends.
struct PrivateMessageKeys {
  SecretTree& secret_tree;
  ByteView sender_data_secret;
};

// The same for receiving, which changes nothing until the receiver has
// checked the message in full.
struct ReceivingKeys {
  const SecretTree& secret_tree;
  ByteView sender_data_secret;
};

// A PrivateMessage opened and authenticated, and the key that opened it,
// not yet spent: the receiver marks it used (SecretTree::mark_used) once
// the content has passed its own checks too.
struct OpenedPrivateMessage {
  AuthenticatedContent content;
  SecretTree::PendingKey key;
};

// Encrypts signed content (wire format PrivateMessage, sender a member) with
// `padding` zero bytes after it. Application content uses the sender's
// application ratchet, proposals and commits its handshake ratchet.
Result<PrivateMessage> protect_private(const AuthenticatedContent& content, PrivateMessageKeys keys,
                                       size_t padding = 0);

// Decrypts a PrivateMessage of the context's group and epoch, checks that
// its sender is a member, and verifies the signature with that member's key.
// Padding must be all zero. The secret tree is left as it was, so a message
// that fails here or later spends no key.
Result<OpenedPrivateMessage> unprotect_private(const PrivateMessage& message, ReceivingKeys keys,
                                               const GroupContext& context,
                                               const MemberSignatureKey& member_key);

// The group and epoch checks that open every unprotect step.
Status check_group_and_epoch(ByteView group_id, uint64_t epoch, const GroupContext& context);

}  // namespace quendrel::mls
