// Credentials: a basic identity or an X.509 chain.
#pragma once

#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/enums.h"

namespace quendrel::mls {

struct Credential {
  CredentialType type = CredentialType::kBasic;
  Bytes identity;  // kBasic
  // kX509: the certificates<V> list as it travels (each cert_data an
  // opaque<V>), checked for form and kept whole: nothing here reads a
  // certificate, and one byte string costs no more than its bytes where a
  // list of empty certificates would cost a vector each.
  Bytes certificates;

  static Credential basic(Bytes identity) { return Credential{CredentialType::kBasic, std::move(identity), {}}; }
  // An X.509 credential of these certificates, leaf first.
  static Credential x509(const std::vector<Bytes>& certificates);
  friend bool operator==(const Credential&, const Credential&) = default;
};

void encode(ByteWriter& w, const Credential& v);
Status decode(ByteReader& r, Credential& v);

}  // namespace quendrel::mls
