/*
 * Encodes, decodes, signs and verifies a GroupInfo. encode_tbs writes every field except the
 * signature, so the full encoding is the to-be-signed bytes followed by the signature. Signing and
 * verification both rebuild those bytes from the struct, so any field changed after signing makes
 * verification fail.
 */
#include "mls/messages/group_info.h"

#include "mls/crypto/labeled.h"
#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

void encode_tbs(ByteWriter& w, const GroupInfo& v) {
  encode(w, v.group_context);
  encode(w, v.extensions);
  tls::write_opaque(w, v.confirmation_tag);
  // The signer's leaf index is a fixed four bytes, not a vector.
  w.u32be(v.signer);
}

}  // namespace

void encode(ByteWriter& w, const GroupInfo& v) {
  encode_tbs(w, v);
  tls::write_opaque(w, v.signature);
}

Status decode(ByteReader& r, GroupInfo& v) {
  QTRY(decode(r, v.group_context));
  QTRY(decode(r, v.extensions, kTooManyGroupInfoExtensions));
  QTRY(tls::read_opaque(r, v.confirmation_tag));
  QTRY(tls::read_u32(r, v.signer));
  return tls::read_opaque(r, v.signature);
}

Result<Bytes> group_info_tbs(const GroupInfo& v) {
  ByteWriter w;
  encode_tbs(w, v);
  auto tbs = tls::finish(w);
  if (!tbs.ok()) return std::move(tbs).error().wrap("GroupInfoTBS: ");
  return tbs;
}

Status sign_group_info(GroupInfo& v, ByteView signature_private) {
  QTRY_ASSIGN(Bytes tbs, group_info_tbs(v));
  // Call this only after every other field is final, since the signature covers them all.
  QTRY_ASSIGN(v.signature, sign_with_label(signature_private, "GroupInfoTBS", tbs));
  return {};
}

bool verify_group_info(const GroupInfo& v, ByteView signer_public) {
  auto tbs = group_info_tbs(v);
  // A GroupInfo whose to-be-signed form cannot be built fails verification.
  return tbs.ok() && verify_with_label(signer_public, "GroupInfoTBS", *tbs, v.signature);
}

}  // namespace quendrel::mls
