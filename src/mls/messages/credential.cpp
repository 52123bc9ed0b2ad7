/*
 * Encodes a Credential as its type followed by one opaque field: the identity for kBasic, or the
 * raw certificate list otherwise.
 */
#include "mls/messages/credential.h"

#include "mls/tls/codec.h"

namespace quendrel::mls {

Credential Credential::x509(const std::vector<Bytes>& certificates) {
  ByteWriter w;
  // Each certificate gets its own opaque prefix, and encode later wraps the joined bytes in one
  // more.
  for (const Bytes& c : certificates) tls::write_opaque(w, c);
  return Credential{CredentialType::kX509, {}, w.take()};
}

void encode(ByteWriter& w, const Credential& v) {
  tls::write_enum(w, v.type);
  if (v.type == CredentialType::kBasic) {
    tls::write_opaque(w, v.identity);
  } else {
    tls::write_opaque(w, v.certificates);
  }
}

Status decode(ByteReader& r, Credential& v) {
  QTRY(tls::read_enum(r, v.type, 1, 2));
  if (v.type == CredentialType::kBasic) {
    v.certificates.clear();
    return tls::read_opaque(r, v.identity);
  }
  v.identity.clear();
  ByteView list;
  QTRY(tls::read_opaque_view(r, list));
  ByteReader certificates(list);
  // Walks each certificate's prefix only to check that the list parses to its end.
  while (!certificates.empty()) {
    ByteView cert;
    QTRY(tls::read_opaque_view(certificates, cert));
  }
  v.certificates.assign(list.begin(), list.end());
  return {};
}

}  // namespace quendrel::mls
