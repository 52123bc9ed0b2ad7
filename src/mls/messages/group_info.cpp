#include "mls/messages/group_info.h"

#include "mls/crypto/labeled.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

void encode_tbs(ByteWriter& w, const GroupInfo& v) {
  encode(w, v.group_context);
  encode(w, v.extensions);
  tls::write_opaque(w, v.confirmation_tag);
  w.u32be(v.signer);
}

}  // namespace

void encode(ByteWriter& w, const GroupInfo& v) {
  encode_tbs(w, v);
  tls::write_opaque(w, v.signature);
}

Status decode(ByteReader& r, GroupInfo& v) {
  QTRY(decode(r, v.group_context));
  QTRY(decode(r, v.extensions));
  QTRY(tls::read_opaque(r, v.confirmation_tag));
  QTRY(tls::read_u32(r, v.signer));
  return tls::read_opaque(r, v.signature);
}

Bytes group_info_tbs(const GroupInfo& v) {
  ByteWriter w;
  encode_tbs(w, v);
  return w.take();
}

Status sign_group_info(GroupInfo& v, ByteView signature_private) {
  QTRY_ASSIGN(v.signature, sign_with_label(signature_private, "GroupInfoTBS", group_info_tbs(v)));
  return {};
}

bool verify_group_info(const GroupInfo& v, ByteView signer_public) {
  return verify_with_label(signer_public, "GroupInfoTBS", group_info_tbs(v), v.signature);
}

}  // namespace quendrel::mls
