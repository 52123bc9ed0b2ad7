// The secret tree of one epoch: the encryption secret at the root, split
// down the member tree into a secret per leaf, each leaf starting a
// handshake and an application sender ratchet. Node secrets are derived only
// when a leaf below them is first needed and wiped once both children exist.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/secret_tree/sender_ratchet.h"
#include "mls/tree/tree_math.h"

namespace quendrel::mls {

enum class RatchetType { kHandshake, kApplication };

class SecretTree {
  struct LeafRatchets {
    SenderRatchet handshake;
    SenderRatchet application;
  };
  // What deriving a leaf's ratchets puts in place of the lowest node secret
  // held above it (`top`): the secrets of the nodes beside the path down.
  struct LeafStart {
    uint32_t top = 0;
    std::vector<std::pair<uint32_t, SecretBytes>> nodes;
    LeafRatchets ratchets;
  };

 public:
  // A key found for a received message, with what using it changes in the
  // tree; until mark_used() the tree is as it was.
  class PendingKey {
   public:
    const KeyAndNonce& key() const { return peeked_.key; }

   private:
    friend class SecretTree;
    LeafIndex sender_;
    RatchetType type_ = RatchetType::kHandshake;
    PeekedKey peeked_;
    // Set when the sender's leaf had no ratchets yet.
    std::optional<LeafStart> start_;
  };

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

  // Receiving: the key of a sender's generation, within the ratchet limits,
  // found without changing the tree. A message that fails to open, or any
  // check after, leaves every ratchet as it was.
  Result<PendingKey> peek_key(LeafIndex sender, RatchetType type, uint32_t generation) const;
  // Spends a key once its message has passed every check: it is never handed
  // out again, and the sender's ratchet moves past it. Keys used in between
  // are taken into account.
  void mark_used(PendingKey key);

  // Both steps at once: each key is handed out once.
  Result<KeyAndNonce> key_for(LeafIndex sender, RatchetType type, uint32_t generation);
  Result<KeyAndNonce> handshake_key_for(LeafIndex sender, uint32_t generation) {
    return key_for(sender, RatchetType::kHandshake, generation);
  }
  Result<KeyAndNonce> application_key_for(LeafIndex sender, uint32_t generation) {
    return key_for(sender, RatchetType::kApplication, generation);
  }

  // A self-contained encoding for the group's store.
  Bytes encode() const;
  static Result<SecretTree> decode(ByteView encoded);

 private:
  Result<SenderRatchet*> ratchet(LeafIndex sender, RatchetType type);
  // The ratchets of a leaf that has none yet, derived without changing the
  // tree, and their installation.
  Result<LeafStart> derive_leaf(LeafIndex leaf) const;
  LeafRatchets& start_leaf(LeafIndex leaf, LeafStart start);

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
