// The secret tree of one epoch: the encryption secret at the root, split
// down the member tree into a secret per leaf, each leaf starting a
// handshake and an application sender ratchet. Node secrets are derived only
// when a leaf below them is first needed and wiped once both children exist.
#pragma once

#include <cstdint>
#include <map>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/secret_tree/sender_ratchet.h"
#include "mls/tree/tree_math.h"

namespace quendrel::mls {

enum class RatchetType { kHandshake, kApplication };

class SecretTree {
 public:
  SecretTree() = default;
  // A tree over n_leaves leaves (at least one), as many as the epoch's
  // ratchet tree has.
  SecretTree(ByteView encryption_secret, uint32_t n_leaves, RatchetLimits limits = {});

  uint32_t leaf_count() const { return n_leaves_; }
  const RatchetLimits& limits() const { return limits_; }

  // Sending: the next unused key of the sender's own ratchet.
  Result<KeyAndNonce> next_key(LeafIndex sender, RatchetType type);
  Result<KeyAndNonce> next_handshake_key(LeafIndex sender) {
    return next_key(sender, RatchetType::kHandshake);
  }
  Result<KeyAndNonce> next_application_key(LeafIndex sender) {
    return next_key(sender, RatchetType::kApplication);
  }

  // Receiving: the key of a sender's generation, within the ratchet limits;
  // each key is handed out once.
  Result<KeyAndNonce> key_for(LeafIndex sender, RatchetType type, uint32_t generation);
  Result<KeyAndNonce> handshake_key_for(LeafIndex sender, uint32_t generation) {
    return key_for(sender, RatchetType::kHandshake, generation);
  }
  Result<KeyAndNonce> application_key_for(LeafIndex sender, uint32_t generation) {
    return key_for(sender, RatchetType::kApplication, generation);
  }

  // Gives back a key from key_for() whose message failed to open.
  void restore_key(LeafIndex sender, RatchetType type, KeyAndNonce key);

  // A self-contained encoding for the group's store.
  Bytes encode() const;
  static Result<SecretTree> decode(ByteView encoded);

 private:
  struct LeafRatchets {
    SenderRatchet handshake;
    SenderRatchet application;
  };

  Result<SenderRatchet*> ratchet(LeafIndex sender, RatchetType type);
  Result<LeafRatchets*> start_leaf(LeafIndex leaf);

  uint32_t n_leaves_ = 0;
  RatchetLimits limits_;
  // Both sparse: a tree holds only the secrets on the paths to the leaves
  // used so far, and a stored tree's leaf count alone allocates nothing.
  // Node secrets derived and not yet consumed, by node index.
  std::map<uint32_t, SecretBytes> nodes_;
  // Ratchets of the leaves used so far, by leaf index.
  std::map<uint32_t, LeafRatchets> leaves_;
};

}  // namespace quendrel::mls
