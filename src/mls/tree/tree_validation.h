// Checks a tree received from elsewhere (a Welcome's ratchet_tree extension)
// before anyone relies on it.
#pragma once

#include "common/bytes.h"
#include "common/result.h"
#include "mls/tree/group_tree.h"

namespace quendrel::mls {

// The tree of group `group_id` is sound: it holds a member; every unmerged
// list is sorted, names only occupied leaves below its node and is repeated
// at every non-blank node in between; every non-blank parent is
// parent-hash valid; encryption keys (all nodes) and signature keys
// (leaves) are unique; every leaf's signature verifies. Comparing the tree
// hash with the one announced, and the checks of a leaf against the
// group's rules (credentials, capabilities, lifetimes), are the caller's.
Status validate_tree(const GroupTree& tree, ByteView group_id);

// Everything validate_tree checks but the leaves' signatures: for a tree a
// member kept itself (read back from its store), whose leaves it checked as
// they came, where a signature per member would make loading cost as much as
// joining.
Status check_tree_shape(const GroupTree& tree);

}  // namespace quendrel::mls
