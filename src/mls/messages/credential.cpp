#include "mls/messages/credential.h"

#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const Credential& v) {
  tls::write_enum(w, v.type);
  if (v.type == CredentialType::kBasic) {
    tls::write_opaque(w, v.identity);
  } else {
    tls::write_vector_of(w, v.certificates, [](ByteWriter& w2, const Bytes& c) { tls::write_opaque(w2, c); });
  }
}

Status decode(ByteReader& r, Credential& v) {
  QTRY(tls::read_enum(r, v.type, 1, 2));
  if (v.type == CredentialType::kBasic) return tls::read_opaque(r, v.identity);
  return tls::read_vector_of(r, v.certificates, [](ByteReader& r2, Bytes& c) { return tls::read_opaque(r2, c); });
}

}  // namespace quendrel::mls
