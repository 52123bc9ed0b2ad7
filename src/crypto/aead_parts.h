// AEAD with associated data in several parts, writing into buffers the caller
// already holds. Media framing seals large payloads next to a header it has
// just written, so sealing in place saves a copy of every frame.
#pragma once

#include <span>

#include "crypto/crypto.h"

namespace quendrel::crypto {

// Seals plaintext under key and nonce with the concatenation of aad_parts as
// associated data, writing the ciphertext and then the 16-byte tag into out,
// which must be exactly plaintext.size() + kAeadTagSize bytes. out may not
// overlap plaintext. False on a key, nonce or output of the wrong size or a
// failing cipher.
[[nodiscard]] bool aead_seal_parts(Aead a, ByteView key, ByteView nonce, std::span<const ByteView> aad_parts,
                                   ByteView plaintext, std::span<uint8_t> out);

// Opens ciphertext (the sealed bytes followed by the tag) into out, which must
// be exactly ciphertext.size() - kAeadTagSize bytes. False on a wrong tag, a
// ciphertext shorter than the tag or a size mismatch; out is wiped then.
[[nodiscard]] bool aead_open_parts(Aead a, ByteView key, ByteView nonce, std::span<const ByteView> aad_parts,
                                   ByteView ciphertext, std::span<uint8_t> out);

}  // namespace quendrel::crypto
