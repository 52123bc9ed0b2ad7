/*
 * Draws the process-wide SipHash key on first call from the random generator, packing each eight
 * bytes little-endian into k0 and k1.
 */
#include "crypto/keyed_hash.h"

#include <array>

#include "crypto/crypto.h"

namespace quendrel::crypto {

const SipKey& peer_id_hash_key() {
  static const SipKey key = [] {
    std::array<uint8_t, 16> bytes{};
    random_fill(bytes);
    SipKey k;
    for (size_t i = 0; i < 8; ++i) {
      k.k0 |= uint64_t{bytes[i]} << (8 * i);
      k.k1 |= uint64_t{bytes[8 + i]} << (8 * i);
    }
    return k;
  }();
  return key;
}

}  // namespace quendrel::crypto
