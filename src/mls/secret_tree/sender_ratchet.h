// One hash ratchet of a sender (handshake or application): a chain of
// single-use keys and nonces, one per generation. Secrets are wiped as soon
// as the next step has been derived from them, so a stolen state reveals no
// key of a generation that was already used.
#pragma once

#include <cstdint>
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

class SenderRatchet {
 public:
  SenderRatchet() = default;
  // A ratchet standing at generation 0 with the given root secret.
  explicit SenderRatchet(SecretBytes root) : secret_(std::move(root)) {}

  // The key of the next unused generation, for sending. Fails only once all
  // 2^32 generations are spent.
  Result<KeyAndNonce> next();

  // The key of `generation`, for receiving. Each key is handed out once:
  // asking again for a generation already handed out fails, as does asking
  // for one further behind than the tolerance or further ahead than the
  // forward distance allows.
  Result<KeyAndNonce> get(uint32_t generation, const RatchetLimits& limits);

  // Gives back a key handed out by get() that opened nothing, so that the
  // genuine message of that generation can still be read. Kept only while
  // the generation is within the tolerance and not already held.
  void restore(KeyAndNonce key, const RatchetLimits& limits);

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
