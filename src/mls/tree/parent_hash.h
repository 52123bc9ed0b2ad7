// Parent hashes: each node set by an UpdatePath carries the hash of the next
// node above it on the committer's filtered direct path, so that the leaf's
// signature covers every key the committer put into the tree.
#pragma once

#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/tree/group_tree.h"

namespace quendrel::mls {

// The parent hash of parent node p with copath child `sibling`: the hash of
// its key, its own parent_hash field and the original tree hash of the
// sibling's subtree (p's unmerged leaves taken out). p must be non-blank.
Bytes parent_hash_of(const GroupTree& tree, NodeIndex p, NodeIndex sibling);

// The parent_hash fields of a filtered direct path about to receive the
// public keys `keys` (one per step, nearest the leaf first): fields[i] for
// the node of step i, and leaf_field for the leaf below. The copath
// subtrees are read from `tree`, which the path does not touch.
struct PathParentHashes {
  std::vector<Bytes> fields;
  Bytes leaf_field;
};
PathParentHashes path_parent_hashes(const GroupTree& tree, std::span<const GroupTree::PathStep> path,
                                    std::span<const Bytes> keys);

// Every non-blank parent node has exactly one descendant that links to it
// by parent hash (and so, link by link, a chain down to a leaf).
Status verify_parent_hashes(const GroupTree& tree);

}  // namespace quendrel::mls
