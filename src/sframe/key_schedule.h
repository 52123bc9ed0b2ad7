// From the group's exporter to one key and salt per key id, and from a
// counter to a nonce.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/bytes.h"
#include "common/result.h"
#include "crypto/keyed_aead.h"
#include "crypto/keyed_hmac.h"
#include "sframe/group_exporter.h"
#include "sframe/suite.h"

namespace quendrel::sframe {

constexpr size_t kBaseKeySize = 32;

// The 32-byte base key of one label and epoch. An exporter failure becomes
// "MLS export failed: {}"; an output of another length ends the process.
Result<SecretBytes> derive_base_key(const GroupExporter& group, ByteView label, uint64_t epoch);

// Low 16 bits of the epoch in bits 0-15, low 16 bits of the sender id in bits
// 16-31. Senders whose ids agree in their low 16 bits therefore share a key.
constexpr uint64_t make_kid(uint32_t sender_id, uint64_t epoch) {
  return (uint64_t{sender_id & 0xFFFFu} << 16) | (epoch & 0xFFFFu);
}
constexpr uint32_t kid_sender(uint64_t kid) { return static_cast<uint32_t>((kid >> 16) & 0xFFFFu); }
// Whether kid is one that make_kid gives in epoch: the epoch's low bits and
// nothing above bit 31. A KID of any other form names no sender, and taking
// it for one would let a key holder mint KIDs without end.
constexpr bool kid_in_epoch(uint64_t kid, uint64_t epoch) {
  return (kid >> 32) == 0 && (kid & 0xFFFFu) == (epoch & 0xFFFFu);
}

struct KidKey {
  SecretBytes key;   // 16 or 32 bytes by suite
  SecretBytes salt;  // 12 bytes
  uint16_t suite_id = 0;
};

// The RFC 9605 key schedule for one KID under the suite's hash.
KidKey derive_key_salt(ByteView base_key, uint64_t kid, const CipherSuite& suite);
// The same in its two steps: the extract is one for every KID of a base key,
// so a receiver that derives keys for many KIDs takes it once.
SecretBytes extract_kid_secret(ByteView base_key, const CipherSuite& suite);
KidKey expand_key_salt(const SecretBytes& kid_secret, uint64_t kid, const CipherSuite& suite);
// The same expansion under the extract set up once as an HMAC key
// (crypto::KeyedHmac::make(suite.hash, kid_secret)), written straight into
// key (the suite's key size) and salt: a receiver meeting many KIDs spends
// most of a one-shot HMAC's time on its set-up, which this skips.
void expand_key_salt_into(crypto::KeyedHmac& kid_secret, uint64_t kid, const CipherSuite& suite,
                          std::span<uint8_t> key, std::span<uint8_t, kSaltSize> salt);

// The KID's key set up once in a cipher context of the suite's AEAD, for the
// frames of that KID to reuse.
crypto::KeyedAead keyed_aead(const KidKey& keys, const CipherSuite& suite);

using Nonce = std::array<uint8_t, kSaltSize>;
// The salt with the counter, big-endian, XORed into its last eight bytes.
Nonce frame_nonce(ByteView salt, uint64_t ctr);

// A KID's salt, kept inline beside the cipher context that its frames use, so
// that making a frame's nonce reads no memory of its own. Wiped when it goes.
class Salt {
 public:
  explicit Salt(ByteView salt);  // kSaltSize bytes
  Salt(Salt&& o) noexcept : b_(o.b_) { o.wipe(); }
  Salt& operator=(Salt&& o) noexcept {
    if (this != &o) {
      b_ = o.b_;
      o.wipe();
    }
    return *this;
  }
  Salt(const Salt&) = delete;
  Salt& operator=(const Salt&) = delete;
  ~Salt() { wipe(); }

  // frame_nonce of this salt: its first four bytes, then its last eight as
  // one word XORed with the counter (read and written whole, so no narrower
  // store stands in the way of a wider load).
  Nonce nonce(uint64_t ctr) const {
    Nonce n;
    std::memcpy(n.data(), b_.data(), 4);
    uint64_t tail;
    std::memcpy(&tail, b_.data() + 4, 8);
    // The counter big-endian, as the salt's bytes lie in memory.
    tail ^= std::endian::native == std::endian::little ? __builtin_bswap64(ctr) : ctr;
    std::memcpy(n.data() + 4, &tail, 8);
    return n;
  }

 private:
  void wipe() noexcept { secure_wipe(b_.data(), b_.size()); }

  Nonce b_{};
};

}  // namespace quendrel::sframe
