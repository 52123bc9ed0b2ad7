// The two AES-GCM cipher suites a host may pick, by their one-byte selector.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "crypto/crypto.h"

namespace quendrel::sframe {

// Selector values of the C interface.
using SFrameSuite = uint8_t;
constexpr SFrameSuite kAes128GcmSha256 = 0;
constexpr SFrameSuite kAes256GcmSha512 = 1;

struct CipherSuite {
  SFrameSuite selector;
  uint16_t id;  // the RFC 9605 cipher-suite number, bound into every key label
  size_t key_size;
  crypto::Hash hash;
  crypto::Aead aead;
};

constexpr size_t kSaltSize = 12;
constexpr size_t kTagSize = 16;

// Fails with "unknown ciphersuite {}" for a selector of 2 or more.
Result<CipherSuite> cipher_suite(SFrameSuite selector);

}  // namespace quendrel::sframe
