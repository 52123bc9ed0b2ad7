// Everything one member holds about its group in one epoch. A commit is
// staged by building the next epoch's EpochState beside the current one;
// merging swaps it in.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/group_context.h"
#include "mls/schedule/key_schedule.h"
#include "mls/secret_tree/secret_tree.h"
#include "mls/tree/group_tree.h"
#include "mls/tree/path_keys.h"

namespace quendrel::mls {

struct EpochState {
  GroupContext context;
  GroupTree tree;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  EpochSecrets secrets;
  SecretTree secret_tree;
  LeafIndex own_leaf;
  PathKeys keys;
  // False in a staged commit that removes this member: it has no secrets
  // of the next epoch, only the knowledge that it is out.
  bool member = true;
};

// Makes the epoch's secret tree from its encryption secret and wipes that
// secret (RFC 9420 section 9.2): from here on only the tree, which deletes
// what it hands out, can give a message key.
void start_secret_tree(EpochState& s, const RatchetLimits& limits);

// The tree's wire form (a RatchetTree) written straight from the live
// tree, without copying its nodes first; a tree beyond kMaxTreeBytes is
// refused (kTreeTooLong).
Result<Bytes> encode_group_tree(const GroupTree& tree);

// One self-contained encoding (for a pending commit in the group's state
// record); decoding fails with a text that can follow "... parse: ".
// `tree_wire` is encode_group_tree(v.tree), when the caller has it already.
// A tree or GroupContext too long to encode marks `w` failed.
void encode(ByteWriter& w, const EpochState& v, ByteView tree_wire);
void encode(ByteWriter& w, const EpochState& v);
Status decode(ByteReader& r, EpochState& v);
// The same, telling whether the record was written while the encryption
// secret was still kept (holds_encryption_secret); it is read past.
Status decode(ByteReader& r, EpochState& v, bool& held_encryption_secret);

}  // namespace quendrel::mls
