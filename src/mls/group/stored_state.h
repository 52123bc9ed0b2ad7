// What an epoch's state read back from a group's store must be for every
// later call to work on it. The store comes back from the host and may have
// been damaged or tampered with, so nothing in it is taken on trust: each
// record must agree with the others and with the configuration the library
// runs every group with.
#pragma once

#include "common/bytes.h"
#include "common/result.h"
#include "mls/group/config.h"
#include "mls/group/epoch_state.h"

namespace quendrel::mls {

// The epoch's state of group `group_id`, as the current epoch or an own
// pending commit's next epoch: the protocol version and cipher suite, an
// epoch that can still advance, a GroupContext and a tree within
// kMaxGroupContextBytes and kMaxTreeBytes, the tree against the context's
// tree hash and the rules a joiner holds a tree to but for the leaves'
// signatures (check_tree_shape, the GroupContext's extensions and
// check_tree_leaves), the transcript hashes and confirmation tag against the
// context and the epoch's secrets, the message secrets against the tree and
// the ratchet limits of `config`, and the key pairs against the own leaf and
// the tree.
Status check_stored_state(const EpochState& s, ByteView group_id, const GroupConfig& config);

}  // namespace quendrel::mls
