// One hash ratchet of a sender (handshake or application): a chain of
// single-use keys and nonces, one per generation. Secrets are wiped as soon
// as the next step has been derived from them, so a stolen state reveals no
// key of a generation that was already used.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::mls {

// How far a receiver lets a sender's messages stray from order.
struct RatchetLimits {
  // Generations behind the newest one received whose keys stay usable for a
  // message that arrives late.
  uint32_t out_of_order_tolerance = 5;
  // The largest jump ahead of the ratchet's current generation that a
  // message may make; bounds the work one message can cause.
  uint32_t maximum_forward_distance = 1000;
};

struct KeyAndNonce {
  uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

// Where a ratchet goes once a key of a generation ahead of it is used: the
// steps derived to reach that key, kept so that using it costs no second
// derivation.
struct RatchetAdvance {
  // The generation the ratchet stood at when the steps were derived; they
  // apply only while it still stands there.
  uint64_t from = 0;
  // The chain secret of the generation after the key's; empty when the key
  // was the last one.
  SecretBytes secret;
  // Keys of the generations passed over that stay within the tolerance,
  // ordered by generation.
  std::vector<KeyAndNonce> kept;
};

// A key derived for a received message, and what using it does to the
// ratchet: nothing is spent until mark_used().
struct PeekedKey {
  KeyAndNonce key;
  // Set when the key's generation lies ahead of the ratchet; otherwise the
  // key is one kept for a late message.
  std::optional<RatchetAdvance> advance;
};

class SenderRatchet {
 public:
  SenderRatchet() = default;
  // A ratchet standing at generation 0 with the given root secret.
  explicit SenderRatchet(SecretBytes root) : secret_(std::move(root)) {}

  // The key of the next unused generation, for sending. Fails only once all
  // 2^32 generations are spent.
  Result<KeyAndNonce> next();

  // The key of `generation`, for receiving, without moving the ratchet
  // (RFC 9420 section 9.2: a key counts as used once it has decrypted a
  // message, and a message that fails a later check is as if never
  // received). Fails for a generation already used, one further behind than
  // the tolerance, or one further ahead than the forward distance allows.
  Result<PeekedKey> peek(uint32_t generation, const RatchetLimits& limits) const;

  // Spends the key of a peek(): its generation can no longer be had, and the
  // ratchet moves past it, keeping the keys passed over within the tolerance.
  // Correct also when other keys were used since the peek.
  void mark_used(uint32_t generation, std::optional<RatchetAdvance> advance, const RatchetLimits& limits);

  // The generation the ratchet stands at: the lowest one not yet derived.
  uint64_t current_generation() const { return next_; }

  void encode(ByteWriter& w) const;
  static Status decode(ByteReader& r, SenderRatchet& out);

 private:
  // Derives the key of generation next_ and moves the secret one step on.
  KeyAndNonce step();

  SecretBytes secret_;
  // Up to 2^32: one past the last generation means the ratchet is spent.
  uint64_t next_ = 0;
  // Keys derived for generations skipped over, kept while within the
  // out-of-order tolerance; ordered by generation.
  std::vector<KeyAndNonce> skipped_;
};

}  // namespace quendrel::mls
