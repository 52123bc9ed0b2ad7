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
  Bytes identity;                   // kBasic
  std::vector<Bytes> certificates;  // kX509, each one cert_data

  static Credential basic(Bytes identity) { return Credential{CredentialType::kBasic, std::move(identity), {}}; }
  friend bool operator==(const Credential&, const Credential&) = default;
};

void encode(ByteWriter& w, const Credential& v);
Status decode(ByteReader& r, Credential& v);

}  // namespace quendrel::mls
