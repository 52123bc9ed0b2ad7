/*
 * Encodes and decodes PrivateMessage and SenderData, and builds the inputs to the two encryptions.
 * The sender-data AAD binds group, epoch and content type; the content AAD also binds the
 * authenticated data. encode_private_content writes the content body, the auth data and zero
 * padding. decode_private_content takes the content type from the outer message, because the
 * plaintext carries none.
 */
#include "mls/messages/private_message.h"

#include <algorithm>

#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const PrivateMessage& v) {
  tls::write_opaque(w, v.group_id);
  w.u64be(v.epoch);
  tls::write_enum(w, v.content_type);
  tls::write_opaque(w, v.authenticated_data);
  tls::write_opaque(w, v.encrypted_sender_data);
  tls::write_opaque(w, v.ciphertext);
}

Status decode(ByteReader& r, PrivateMessage& v) {
  QTRY(tls::read_opaque(r, v.group_id));
  QTRY(tls::read_u64(r, v.epoch));
  QTRY(tls::read_enum(r, v.content_type, 1, 3));
  QTRY(tls::read_opaque(r, v.authenticated_data));
  QTRY(tls::read_opaque(r, v.encrypted_sender_data));
  return tls::read_opaque(r, v.ciphertext);
}

void encode(ByteWriter& w, const SenderData& v) {
  w.u32be(v.leaf_index);
  w.u32be(v.generation);
  // The reuse guard is written raw, with no length prefix, as exactly kReuseGuardSize bytes.
  w.bytes(ByteView(v.reuse_guard, kReuseGuardSize));
}

Status decode(ByteReader& r, SenderData& v) {
  QTRY(tls::read_u32(r, v.leaf_index));
  QTRY(tls::read_u32(r, v.generation));
  ByteView guard;
  // Fewer than four remaining bytes count as input that ended early.
  if (!r.bytes(kReuseGuardSize, guard)) return tls::ended_early();
  std::copy(guard.begin(), guard.end(), v.reuse_guard);
  return {};
}

Result<Bytes> sender_data_aad(ByteView group_id, uint64_t epoch, ContentType content_type) {
  ByteWriter w(group_id.size() + 12);
  tls::write_opaque(w, group_id);
  w.u64be(epoch);
  tls::write_enum(w, content_type);
  return tls::finish(w);
}

Result<Bytes> private_content_aad(ByteView group_id, uint64_t epoch, ContentType content_type,
                                  ByteView authenticated_data) {
  ByteWriter w(group_id.size() + authenticated_data.size() + 16);
  tls::write_opaque(w, group_id);
  w.u64be(epoch);
  tls::write_enum(w, content_type);
  tls::write_opaque(w, authenticated_data);
  return tls::finish(w);
}

Result<Bytes> encode_private_content(const Content& content, const FramedContentAuthData& auth, size_t padding) {
  ByteWriter w;
  encode_content_body(w, content);
  encode(w, auth);
  // The padding count can be zero; the decoder accepts any run of trailing zeros, so the receiver
  // cannot recover `padding`.
  w.zeros(padding);
  return tls::finish(w);
}

Status decode_private_content(ByteView plaintext, ContentType type, Content& content,
                              FramedContentAuthData& auth) {
  ByteReader r(plaintext);
  // The type comes from the outer header because the body has no tag; it also decides whether a
  // confirmation tag is read.
  QTRY(decode_content_body(r, type, content));
  QTRY(decode_auth_data(r, type, auth));
  // Every byte left after the auth data must be zero; an empty remainder means no padding.
  for (uint8_t b : r.rest())
    if (b != 0) return make_error("non-zero padding");
  return {};
}

}  // namespace quendrel::mls
