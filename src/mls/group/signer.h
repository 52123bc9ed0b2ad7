// A member's Ed25519 signature key pair and its record in the store, keyed
// by the storage id: public key, a fixed 22-byte tag, the scheme.
#pragma once

#include <cstdint>
#include <optional>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/storage/key_value_store.h"

namespace quendrel::mls {

inline constexpr uint16_t kEd25519Scheme = 0x0807;

struct SignatureKeyPair {
  SecretBytes private_key;  // 32-byte seed
  Bytes public_key;
  uint16_t signature_scheme = kEd25519Scheme;

  // A fresh Ed25519 key pair.
  static SignatureKeyPair generate();
  // From a 32-byte seed; fails on a wrong size.
  static Result<SignatureKeyPair> from_seed(ByteView seed);
};

// TLS presentation form: private_key<V>, public_key<V>, scheme (uint16).
void encode(ByteWriter& w, const SignatureKeyPair& v);
// Refuses schemes outside 0x0403, 0x0503, 0x0603, 0x0807, 0x0808.
Status decode(ByteReader& r, SignatureKeyPair& v);

Bytes signer_storage_id(ByteView public_key, uint16_t scheme);
void store_signer(KeyValueStore& store, const SignatureKeyPair& signer);
std::optional<SignatureKeyPair> load_signer(const KeyValueStore& store, ByteView public_key,
                                            uint16_t scheme = kEd25519Scheme);

}  // namespace quendrel::mls
