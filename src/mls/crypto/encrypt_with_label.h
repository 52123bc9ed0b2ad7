// EncryptWithLabel / DecryptWithLabel: single-shot HPKE whose info binds a
// "MLS 1.0 " label and a context (RFC 9420, section 5.1.3).
#pragma once

#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto/hpke.h"

namespace quendrel::mls {

Result<hpke::Sealed> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                        ByteView plaintext);
// With a caller's ephemeral key, for reproducible runs.
Result<hpke::Sealed> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                        ByteView plaintext, const hpke::KeyPair& ephemeral);

// The plaintext is always key material (path secrets, group secrets), hence
// SecretBytes.
Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       ByteView kem_output, ByteView ciphertext);

}  // namespace quendrel::mls
