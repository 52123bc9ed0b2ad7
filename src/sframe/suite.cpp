/*
 * Maps a host's one-byte selector to its AES-GCM suite (suite number, key size in bytes, hash and
 * AEAD), and fails with the number of any other selector.
 */
#include "sframe/suite.h"

#include <string>

namespace quendrel::sframe {

Result<CipherSuite> cipher_suite(SFrameSuite selector) {
  switch (selector) {
    case kAes128GcmSha256:
      return CipherSuite{selector, 0x0004, 16, crypto::Hash::kSha256, crypto::Aead::kAes128Gcm};
    case kAes256GcmSha512:
      return CipherSuite{selector, 0x0005, 32, crypto::Hash::kSha512, crypto::Aead::kAes256Gcm};
    default:
      return make_error("unknown ciphersuite " + std::to_string(selector));
  }
}

}  // namespace quendrel::sframe
