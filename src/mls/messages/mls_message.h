// MLSMessage: the outer envelope of everything sent: protocol version, wire
// format, and the message of that format.
#pragma once

#include <cstdint>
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

}  // namespace quendrel::mls
