// The encryptor index maps an SFrame session handle and a sender id to the
// pair's one EncryptorEntry, so every encryptor handle made for the pair
// shares one counter. Entries outlive the handles and go with their session.
// The table itself (one mutex, find / put-unless-present / remove a session's
// entries) belongs to the C interface's side tables.
#pragma once

#include <cstdint>
#include <utility>

#include "sframe/encryptor.h"

namespace quendrel::sframe {

// (SFrame session handle, sender id).
using EncryptorIndexKey = std::pair<uint32_t, uint32_t>;
using EncryptorIndexEntry = EncryptorEntry;

}  // namespace quendrel::sframe
