// Signing a FramedContent for the wire format it will travel in, and
// checking who may sign what.
#pragma once

#include <functional>
#include <optional>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/framed_content.h"
#include "mls/messages/group_context.h"

namespace quendrel::mls {

// AuthenticatedContent with the signature set; a commit's confirmation tag
// is left for the caller, who can compute it only from the signed content.
Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView signature_private, const GroupContext& context);

// The signature key of a PrivateMessage's sender: the key in the leaf at
// that index, or nothing when the leaf is blank or outside the tree.
using MemberSignatureKey = std::function<std::optional<Bytes>(uint32_t leaf_index)>;

// The signature key of any sender of a PublicMessage, as the group knows it
// (the member's leaf, the external sender's entry, the leaf node inside a
// new member's commit or key package), or nothing when the group knows no
// such sender or the sender may not send this content.
using SenderSignatureKey = std::function<std::optional<Bytes>(const FramedContent& content)>;

// Fails with "signature verification failed".
Status verify_content_signature(WireFormat wire_format, const FramedContent& content, ByteView signature,
                                ByteView signature_public, const GroupContext& context);

}  // namespace quendrel::mls
