// Opening a Welcome: the group secrets addressed to one key package, and
// the GroupInfo they unlock.
#pragma once

#include <functional>
#include <optional>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/group_info.h"
#include "mls/messages/proposal.h"
#include "mls/messages/welcome.h"

namespace quendrel::mls {

struct OpenedWelcome {
  GroupSecrets group_secrets;
  SecretBytes psk_secret;
  GroupInfo group_info;
};

// The secret of a PSK the Welcome names, or nothing when unknown.
using PskLookup = std::function<std::optional<SecretBytes>(const PreSharedKeyID&)>;

// Decrypts the group secrets sent to the key package `ref` with its private
// init key, then the GroupInfo. Checks neither the GroupInfo's signature nor
// its confirmation tag.
Result<OpenedWelcome> open_welcome(const Welcome& welcome, ByteView ref, ByteView init_private,
                                   const PskLookup& psks);

}  // namespace quendrel::mls
