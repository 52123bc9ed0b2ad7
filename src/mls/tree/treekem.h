// TreeKEM: a committer refreshes every key on its path and sends each new
// path secret, under HPKE, to the members below the other side of each
// node; a receiver merges the new public keys, decrypts the one secret meant
// for its side and derives the rest up to the commit secret.
//
// Both directions work on a provisional tree and key set (the state after
// the commit's proposals): they change them in place and leave them
// half-changed on failure, so callers keep the current epoch's copies
// until the commit is merged.
#pragma once

#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/group_context.h"
#include "mls/messages/leaf_node.h"
#include "mls/messages/update_path.h"
#include "mls/tree/group_tree.h"
#include "mls/tree/path_keys.h"

namespace quendrel::mls {

struct NodePathSecret {
  NodeIndex node;
  SecretBytes secret;
};

struct CreatedPath {
  UpdatePath update_path;
  SecretBytes commit_secret;
  // One per node of the committer's filtered direct path, nearest the leaf
  // first; a Welcome hands each new member the one at its lowest common
  // ancestor with the committer.
  std::vector<NodePathSecret> path_secrets;
};

// Re-keys the path of leaf `from`. `leaf` is the committer's next leaf node
// (keys, credential, capabilities, extensions); its encryption key, source,
// parent hash and signature are filled in here, signed with
// `signature_private`. `context` is the provisional GroupContext of the new
// epoch; its tree hash is taken from the tree once the path is in. Members
// in `excluded` (added by this commit) get no ciphertexts. The member's new
// leaf and path private keys go into `keys`.
Result<CreatedPath> create_update_path(GroupTree& tree, LeafIndex from, LeafNode leaf,
                                       ByteView signature_private, const GroupContext& context,
                                       std::span<const LeafIndex> excluded, PathKeys& keys);

struct AppliedPath {
  SecretBytes commit_secret;
  // The node whose path secret this member decrypted, and that secret.
  NodeIndex decrypted_at;
  SecretBytes path_secret;
};

// Checks the UpdatePath that member `sender` committed as far as can be
// without any secret, and merges it into `tree`: the leaf node comes from a
// commit, is signed for this group and leaf, and brings a new encryption
// key; every key of the path is a usable X25519 public key and none is
// already in the tree or twice in the path; the path has one node per node
// of the sender's filtered direct path, each with one ciphertext per member
// of its copath resolution (less `excluded`); the leaf's parent hash
// matches. Returns the filtered direct path. Other checks of the leaf node
// (credential, capabilities, lifetime) are the caller's. A member that the
// commit removes can verify no more than this.
Result<std::vector<GroupTree::PathStep>> merge_update_path(GroupTree& tree, LeafIndex sender, const UpdatePath& path,
                                                           const GroupContext& context,
                                                           std::span<const LeafIndex> excluded);

// merge_update_path, then decrypts this member's (keys.own_leaf()) share of
// the path and checks that the keys it derives match the sent ones.
// `context` as for create_update_path.
Result<AppliedPath> apply_update_path(GroupTree& tree, LeafIndex sender, const UpdatePath& path,
                                      const GroupContext& context, std::span<const LeafIndex> excluded,
                                      PathKeys& keys);

// From the path secret of node `at` (a Welcome's, at the lowest common
// ancestor of the joiner and the committer), derives the keys of `at` and
// of every non-blank node above it, checks each against the tree and keeps
// it. Returns the secret one step past the root: the commit secret.
Result<SecretBytes> install_path_secret(const GroupTree& tree, NodeIndex at, SecretBytes path_secret,
                                        PathKeys& keys);

}  // namespace quendrel::mls
