// The PSK secret that a commit's pre-shared keys feed into the key
// schedule: each PSK extracted, bound to its id, position and the number of
// PSKs, and chained into one secret.
#pragma once

#include <span>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/proposal.h"

namespace quendrel::mls {

struct PskInput {
  PreSharedKeyID id;
  SecretBytes psk;
};

// The all-zero secret for no PSKs; fails for more than 65,535 PSKs, which a
// PSKLabel cannot count.
Result<SecretBytes> derive_psk_secret(std::span<const PskInput> psks);

}  // namespace quendrel::mls
