// GroupInfo: a signed description of a group at one epoch, from which a new
// member (by Welcome or externally) learns the group context.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/extension.h"
#include "mls/messages/group_context.h"

namespace quendrel::mls {

struct GroupInfo {
  GroupContext group_context;
  ExtensionList extensions;
  Bytes confirmation_tag;
  uint32_t signer = 0;  // leaf index
  Bytes signature;
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};
void encode(ByteWriter& w, const GroupInfo& v);
Status decode(ByteReader& r, GroupInfo& v);

Result<Bytes> group_info_tbs(const GroupInfo& v);
// Signs under "GroupInfoTBS".
Status sign_group_info(GroupInfo& v, ByteView signature_private);
bool verify_group_info(const GroupInfo& v, ByteView signer_public);

}  // namespace quendrel::mls
