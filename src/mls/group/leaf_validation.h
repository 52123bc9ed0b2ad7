// The rules every leaf node must keep, wherever it comes from (a key
// package, an Update proposal, a commit's path).
#pragma once

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/leaf_node.h"

namespace quendrel::mls {

// Key sizes, the suite and version among its capabilities, its credential
// type and extension types advertised, and its lifetime when it comes from
// a key package (checked against `now`; 0 skips the lifetime).
Status check_leaf_node_rules(const LeafNode& leaf, uint64_t now);

}  // namespace quendrel::mls
