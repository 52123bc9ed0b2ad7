// MLSMessage: the outer envelope of everything sent: protocol version, wire
// format, and the message of that format.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/enums.h"
#include "mls/messages/group_info.h"
#include "mls/messages/key_package.h"
#include "mls/messages/private_message.h"
#include "mls/messages/public_message.h"
#include "mls/messages/welcome.h"

namespace quendrel::mls {

struct MLSMessage {
  uint16_t version = 1;
  // Alternatives in WireFormat order: index + 1 is the wire format.
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> message;

  WireFormat wire_format() const { return static_cast<WireFormat>(message.index() + 1); }
  friend bool operator==(const MLSMessage&, const MLSMessage&) = default;
};
// The version is carried as read; checking it against mls10 is the
// receiver's business, as with every other field.
void encode(ByteWriter& w, const MLSMessage& v);
Status decode(ByteReader& r, MLSMessage& v);

// What precedes a message's body, and for a protocol message what precedes
// its content: enough to refuse a message by its format, group, epoch and
// sender before the body is read.
struct MessageHeader {
  uint16_t version = 0;
  WireFormat wire_format = WireFormat::kPublicMessage;
  // The fields below only for a PublicMessage or PrivateMessage.
  ByteView group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::kApplication;
  // A PublicMessage's sender, and the type of the proposal it carries.
  std::optional<Sender> sender;
  std::optional<ProposalType> proposal_type;
};

// The header read from the front of an encoded MLSMessage, without the
// rest; its views point into `message`. Fails where decoding the whole
// message would fail within the same bytes.
Result<MessageHeader> peek_header(ByteView message);
// The same fields of a decoded message; its views point into `message`.
MessageHeader header_of(const MLSMessage& message);

}  // namespace quendrel::mls
