/*
 * Encodes, decodes and sizes the GroupContext in TLS wire order. encoded_size counts the bytes
 * without writing them, so check_group_context_size can refuse an oversized context before
 * encode_group_context serializes it.
 */
#include "mls/messages/group_context.h"

#include <string>

#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const GroupContext& v) {
  w.u16be(v.version);
  w.u16be(v.cipher_suite);
  tls::write_opaque(w, v.group_id);
  w.u64be(v.epoch);
  tls::write_opaque(w, v.tree_hash);
  tls::write_opaque(w, v.confirmed_transcript_hash);
  encode(w, v.extensions);
}

Status decode(ByteReader& r, GroupContext& v) {
  QTRY(tls::read_u16(r, v.version));
  QTRY(tls::read_u16(r, v.cipher_suite));
  QTRY(tls::read_opaque(r, v.group_id));
  QTRY(tls::read_u64(r, v.epoch));
  QTRY(tls::read_opaque(r, v.tree_hash));
  QTRY(tls::read_opaque(r, v.confirmed_transcript_hash));
  // Extensions use their own count limit and error for this list.
  return decode(r, v.extensions, kTooManyContextExtensions);
}

// encoded_size relies on every vector's length fitting the varint prefix that vector_size counts.
static_assert(kMaxVectorBytes == tls::kMaxVarint);

uint64_t encoded_size(const GroupContext& v) {
  // 2 + 2 are version and cipher suite and 8 is the epoch; each vector_size adds the length prefix
  // to the contents.
  return 2 + 2 + tls::vector_size(v.group_id.size()) + 8 + tls::vector_size(v.tree_hash.size()) +
         tls::vector_size(v.confirmed_transcript_hash.size()) + encoded_size(v.extensions);
}

Status check_group_context_size(const GroupContext& v) {
  if (encoded_size(v) > kMaxGroupContextBytes) return make_error(std::string(kGroupContextTooLong));
  return {};
}

Result<Bytes> encode_group_context(const GroupContext& v) {
  QTRY(check_group_context_size(v));
  return tls::serialize(v);
}

}  // namespace quendrel::mls
