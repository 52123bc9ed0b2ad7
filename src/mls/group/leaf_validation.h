// The rules every leaf node keeps (RFC 9420 section 7.3), wherever it comes
// from, and what the group around it asks of it. One routine, validate_leaf,
// checks a leaf on its own and against the GroupContext; what can only be
// judged over the whole tree (credential types, unique keys) has its own
// checks below, run once per tree rather than once per leaf.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/limits.h"
#include "mls/messages/extension.h"
#include "mls/messages/leaf_node.h"
#include "mls/tree/group_tree.h"

namespace quendrel::mls {

// Where a leaf node comes from decides its source and its lifetime rules.
enum class LeafOrigin : uint8_t {
  // A key package, to invite or carried by an Add (by value or by
  // reference): its lifetime must cover the current time.
  kKeyPackage,
  // A leaf of a ratchet tree received whole (a Welcome). A member that never
  // commits keeps its key-package leaf, whose lifetime may have run out
  // since it was added; only the lifetime's length counts.
  kTree,
  // The leaf of an Update proposal.
  kUpdate,
  // The committer's leaf in an UpdatePath.
  kCommit,
};

struct LeafPolicy {
  // Seconds since 1970-01-01 00:00:00 UTC.
  uint64_t now = 0;
  // Longest total lifetime of a key-package leaf; 0 takes any (only for
  // reading published test traffic, made before the bound existed).
  uint64_t max_lifetime = kMaxLeafLifetime;
};

// What a GroupContext's extensions ask of every member: support for their
// non-default types and for everything required_capabilities lists.
class GroupRequirements {
 public:
  GroupRequirements() = default;
  // Refuses a list that cannot stand in a GroupContext: more than
  // kMaxExtensionsPerList entries, a type twice, a type this member does not
  // support there, or a body that does not decode.
  static Result<GroupRequirements> of(const ExtensionList& context_extensions);
  // The leaf's capabilities list every non-default context extension type
  // and everything required.
  Status check(const LeafNode& leaf) const;

 private:
  // Each sorted, without repeats.
  std::vector<uint16_t> extensions_;
  std::vector<uint16_t> required_extensions_;
  std::vector<uint16_t> required_proposals_;
  std::vector<uint16_t> required_credentials_;
};

// A leaf on its own and against the group's requirements: the sizes of its
// lists; an encryption key usable for X25519 and a signature key of the
// suite's size; mls10, the group's cipher suite and its own credential type
// among its capabilities; no extension type twice and each non-default one
// advertised; the source its origin calls for; a key-package lifetime no
// longer than the policy's maximum and, for a key package, covering now;
// the group's requirements met. Its signature, its keys' uniqueness and
// the credential types of the other members are checked elsewhere.
Status validate_leaf(const LeafNode& leaf, LeafOrigin origin, const GroupRequirements& group,
                     const LeafPolicy& policy);

// A member's replacement leaf (an Update, a committer's path) keeps the
// member's identity: the same credential type and, for a basic credential,
// the same identity; any other credential must stay as it was.
Status check_successor(const LeafNode& old_leaf, const LeafNode& new_leaf);

// What validate_tree leaves to the group's rules: every leaf of the tree
// (validate_leaf as for a tree received whole, its signature aside), every
// parent key one that later commits can encrypt to, and credential types
// that every member supports. A joiner holds a Welcome's tree to it, and a
// member loading its state the tree it kept.
Status check_tree_leaves(const GroupTree& tree, const GroupRequirements& requirements, const LeafPolicy& policy);

// Every credential type in use among the tree's members is listed in every
// member's capabilities. Together with validate_leaf on each new leaf this
// is RFC 9420's rule that a leaf's credential type is supported by all
// members and that the leaf supports every type in use.
Status check_credential_types(const GroupTree& tree);

// The public keys held in a tree (encryption keys of every node, signature
// keys of the leaves), for checking new leaves against them in O(log n).
// Keys of another size than the suite's cannot collide with a checked leaf's
// and are left out.
class TreeKeys {
 public:
  explicit TreeKeys(const GroupTree& tree);
  bool has_encryption_key(ByteView key) const;
  bool has_signature_key(ByteView key) const;
  // Counts a leaf that joins the tree after the index was built.
  void add(const LeafNode& leaf);

 private:
  using Key = std::array<uint8_t, 32>;
  static bool in(const std::vector<Key>& sorted, const std::set<Key>& added, ByteView key);
  std::vector<Key> encryption_;
  std::vector<Key> signature_;
  std::set<Key> added_encryption_;
  std::set<Key> added_signature_;
};

}  // namespace quendrel::mls
