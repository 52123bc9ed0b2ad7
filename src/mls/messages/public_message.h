// PublicMessage: FramedContent sent in the clear, signed, and for member
// senders tagged with the epoch's membership key.
#pragma once

#include <optional>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/framed_content.h"

namespace quendrel::mls {

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<Bytes> membership_tag;  // exactly for member senders
  friend bool operator==(const PublicMessage&, const PublicMessage&) = default;
};
void encode(ByteWriter& w, const PublicMessage& v);
Status decode(ByteReader& r, PublicMessage& v);

// AuthenticatedContentTBM: the input of the membership tag, i.e. the
// FramedContentTBS followed by the auth data.
Result<Bytes> authenticated_content_tbm(const FramedContent& content, const FramedContentAuthData& auth,
                                        const GroupContext& context);

}  // namespace quendrel::mls
