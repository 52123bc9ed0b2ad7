// Key of the encryptor index: one entry (an EncryptorEntry) per SFrame session
// handle and sender id, so every encryptor handle of a pair shares one
// counter. The entry outlives the handles and goes with its session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sframe/encryptor.h"

namespace quendrel::sframe {

struct EncryptorIndexKey {
  uint32_t session = 0;
  uint32_t sender_id = 0;
  bool operator==(const EncryptorIndexKey&) const = default;
};

struct EncryptorIndexKeyHash {
  size_t operator()(const EncryptorIndexKey& k) const noexcept {
    return std::hash<uint64_t>{}(uint64_t{k.session} << 32 | k.sender_id);
  }
};

}  // namespace quendrel::sframe
