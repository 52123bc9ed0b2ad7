// GroupContext: the summary of a group's state that every epoch's keys and
// signatures are bound to.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/extension.h"

namespace quendrel::mls {

struct GroupContext {
  uint16_t version = 1;
  uint16_t cipher_suite = 0;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  ExtensionList extensions;
  friend bool operator==(const GroupContext&, const GroupContext&) = default;
};
void encode(ByteWriter& w, const GroupContext& v);
Status decode(ByteReader& r, GroupContext& v);

// Bytes of v's encoding, counted without writing it.
uint64_t encoded_size(const GroupContext& v);
// Refuses a GroupContext longer than kMaxGroupContextBytes
// (kGroupContextTooLong): one no group takes in.
Status check_group_context_size(const GroupContext& v);
// The GroupContext as the key schedule, path secrets and the group's store
// take it, within kMaxGroupContextBytes.
Result<Bytes> encode_group_context(const GroupContext& v);

}  // namespace quendrel::mls
