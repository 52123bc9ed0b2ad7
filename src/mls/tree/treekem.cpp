/*
 * Builds and consumes TreeKEM UpdatePaths. create_update_path blanks the committer's direct path,
 * chains path secrets along the filtered direct path, derives a key pair per node, writes parents
 * carrying parent hashes, signs the new leaf, and encrypts each secret to its copath resolution
 * under a context whose tree hash already covers the new path. merge_update_path makes every check
 * that needs no secret before it writes the sender's path. apply_update_path calls it, then opens
 * the one ciphertext this member can read and passes the secret to install_path_secret. That
 * function re-derives the chain upward, checks each derived public key against the tree, and only
 * then stores the private keys in PathKeys.
 */
#include "mls/tree/treekem.h"

#include <string>

#include "crypto/crypto.h"
#include "mls/crypto/encrypt_with_label.h"
#include "mls/crypto/hpke.h"
#include "mls/crypto/labeled.h"
#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"
#include "mls/tree/parent_hash.h"

namespace quendrel::mls {

namespace {

// Sealing and opening must use the same label, or decryption fails.
constexpr std::string_view kUpdatePathLabel = "UpdatePathNode";

// The key pair a path secret stands for; the node secret in between keeps
// each secret to one use.
hpke::KeyPair node_key_pair(const SecretBytes& path_secret) {
  SecretBytes node_secret = derive_secret(path_secret.view(), "node");
  return hpke::derive_key_pair(node_secret.view());
}

// Each secret yields the next one up; the secret after the last node is the commit secret.
SecretBytes next_path_secret(const SecretBytes& path_secret) {
  return derive_secret(path_secret.view(), "path");
}

Result<Bytes> encoded_context(const GroupContext& context, const GroupTree& tree) {
  // The tree hash comes from the tree as it is at the call, so both directions call this only
  // after the new path and leaf are in.
  GroupContext c = context;
  c.tree_hash = tree.root_hash();
  return encode_group_context(c);
}

}  // namespace

Result<CreatedPath> create_update_path(GroupTree& tree, LeafIndex from, LeafNode leaf,
                                       ByteView signature_private, const GroupContext& context,
                                       std::span<const LeafIndex> excluded, PathKeys& keys) {
  if (!tree.contains(from)) fatal("update path from a leaf outside the tree");
  if (keys.own_leaf() != from) fatal("update path for another member's leaf");
  // The old path is blanked before the filtered path and parent hashes are computed over it.
  tree.blank_direct_path(from);
  std::vector<GroupTree::PathStep> steps = tree.filtered_direct_path(from);

  CreatedPath out;
  out.path_secrets.reserve(steps.size());
  // With three steps: random s0 goes to step 0, s1 = next(s0) to step 1, s2 to step 2, and the
  // commit secret is next(s2); with no steps the random secret itself is the commit secret.
  SecretBytes secret = crypto::random_secret(kHashSize);
  for (const auto& step : steps) {
    SecretBytes next = next_path_secret(secret);
    out.path_secrets.push_back({step.node, std::move(secret)});
    secret = std::move(next);
  }
  out.commit_secret = std::move(secret);

  std::vector<hpke::KeyPair> node_keys;
  std::vector<Bytes> public_keys;
  node_keys.reserve(steps.size());
  public_keys.reserve(steps.size());
  for (const auto& ps : out.path_secrets) {
    node_keys.push_back(node_key_pair(ps.secret));
    public_keys.push_back(node_keys.back().public_key);
  }

  // fields[i] belongs to step i and leaf_field to the leaf, computed before any new parent is
  // written.
  PathParentHashes hashes = path_parent_hashes(tree, steps, public_keys);
  for (size_t i = 0; i < steps.size(); ++i) {
    tree.set_parent(steps[i].node, ParentNode{public_keys[i], std::move(hashes.fields[i]), {}});
  }

  // The leaf key is random, not taken from a path secret.
  hpke::KeyPair leaf_keys = hpke::generate_key_pair();
  leaf.encryption_key = leaf_keys.public_key;
  leaf.source = LeafNodeSource::kCommit;
  leaf.lifetime = {};
  leaf.parent_hash = std::move(hashes.leaf_field);
  // Signing comes after the parent hash is set, so the signature covers it; the group id and leaf
  // index match those merge_update_path verifies with.
  QTRY(sign_leaf_node(leaf, signature_private, context.group_id, from.value));
  out.update_path.leaf_node = leaf;
  // The update path gets a copy, taken before the leaf is moved into the tree.
  tree.set_leaf(from, std::move(leaf));

  QTRY_ASSIGN(Bytes ctx, encoded_context(context, tree));
  out.update_path.nodes.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    UpdatePathNode node{public_keys[i], {}};
    // Ciphertexts follow resolution order; a receiver picks its own by the same order.
    for (NodeIndex r : tree.resolution(steps[i].copath_child, excluded)) {
      QTRY_ASSIGN(hpke::Sealed sealed, encrypt_with_label(tree.encryption_key(r), kUpdatePathLabel, ctx,
                                                          out.path_secrets[i].secret.view()));
      node.encrypted_path_secret.push_back({std::move(sealed.enc), std::move(sealed.ciphertext)});
    }
    out.update_path.nodes.push_back(std::move(node));
  }

  // Pruning after the tree changes drops the keys the new path replaced, before the new ones are
  // added.
  keys.prune(tree);
  keys.set(NodeIndex(from), std::move(leaf_keys.private_key), std::move(leaf_keys.public_key));
  for (size_t i = 0; i < steps.size(); ++i) {
    keys.set(steps[i].node, std::move(node_keys[i].private_key), std::move(node_keys[i].public_key));
  }
  return out;
}

Result<std::vector<GroupTree::PathStep>> merge_update_path(GroupTree& tree, LeafIndex sender, const UpdatePath& path,
                                                           const GroupContext& context,
                                                           std::span<const LeafIndex> excluded) {
  // Unlike in create_update_path, the sender comes from a message, so an index outside the tree is
  // an error, not fatal.
  if (!tree.contains(sender)) return make_error("update path sender outside the tree");

  const LeafNode& leaf = path.leaf_node;
  if (leaf.source != LeafNodeSource::kCommit) return make_error("update path leaf node not from a commit");
  if (!verify_leaf_node(leaf, context.group_id, sender.value)) {
    return make_error("bad update path leaf node signature");
  }
  // An external joiner's leaf is blank until its path lands.
  if (const LeafNode* old = tree.leaf(sender); old && old->encryption_key == leaf.encryption_key) {
    return make_error("update path keeps the old encryption key");
  }

  // Filtering looks only at the copath, so the path may be measured before
  // the sender's old nodes go.
  std::vector<GroupTree::PathStep> steps = tree.filtered_direct_path(sender);
  if (path.nodes.size() != steps.size()) return make_error("update path length mismatch");
  // Each key goes into the tree for later commits to encrypt to: one that
  // is not an X25519 public key, or a small-order one, would make every
  // such commit fail.
  if (!crypto::x25519_public_key_usable(leaf.encryption_key)) {
    return make_error("update path leaf key is not a usable X25519 public key");
  }
  for (const auto& n : path.nodes) {
    if (!crypto::x25519_public_key_usable(n.encryption_key)) {
      return make_error("update path node key is not a usable X25519 public key");
    }
  }

  // Fresh keys only: none may already sit anywhere in the tree (the sender's
  // old leaf and path included), nor appear twice in the path.
  std::vector<ByteView> fresh;
  // The leaf key goes first, then the path keys; each pair is compared, so the cost grows with the
  // square of the path length.
  fresh.reserve(steps.size() + 1);
  fresh.push_back(leaf.encryption_key);
  for (const auto& n : path.nodes) fresh.push_back(n.encryption_key);
  for (size_t i = 0; i < fresh.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (ct_equal(fresh[i], fresh[j])) return make_error("update path repeats an encryption key");
    }
  }
  // The scan runs before blanking, so the sender's old keys count as already in the tree.
  for (uint32_t i = 0; i < tree.node_count(); ++i) {
    if (tree.is_blank(NodeIndex(i))) continue;
    const Bytes& existing = tree.encryption_key(NodeIndex(i));
    for (ByteView k : fresh) {
      if (ct_equal(existing, k)) return make_error("update path encryption key already in the tree");
    }
  }

  tree.blank_direct_path(sender);

  std::vector<Bytes> public_keys;
  public_keys.reserve(steps.size());
  for (const auto& n : path.nodes) public_keys.push_back(n.encryption_key);
  // These are the same parent hashes the committer computed, so a match with the signed leaf field
  // binds every sent path key to the signature.
  PathParentHashes hashes = path_parent_hashes(tree, steps, public_keys);
  if (!ct_equal(hashes.leaf_field, leaf.parent_hash)) return make_error("update path parent hash mismatch");

  // One ciphertext per member below the other side of each node.
  for (size_t i = 0; i < steps.size(); ++i) {
    // The resolution uses the same `excluded` as the sender, and this count check keeps the index
    // into the ciphertexts in range later.
    if (path.nodes[i].encrypted_path_secret.size() != tree.resolution(steps[i].copath_child, excluded).size()) {
      return make_error("update path ciphertext count mismatch");
    }
  }

  // Parents are written only once every check has passed.
  for (size_t i = 0; i < steps.size(); ++i) {
    tree.set_parent(steps[i].node, ParentNode{public_keys[i], std::move(hashes.fields[i]), {}});
  }
  tree.set_leaf(sender, leaf);
  return steps;
}

Result<AppliedPath> apply_update_path(GroupTree& tree, LeafIndex sender, const UpdatePath& path,
                                      const GroupContext& context, std::span<const LeafIndex> excluded,
                                      PathKeys& keys) {
  LeafIndex own = keys.own_leaf();
  // A member's own commit is not applied here.
  if (sender == own) return make_error("update path from this member");
  if (!tree.contains(own) || !tree.leaf(own)) return make_error("this member is not in the tree");
  QTRY_ASSIGN(std::vector<GroupTree::PathStep> steps, merge_update_path(tree, sender, path, context, excluded));

  // Which node's secret is meant for this member, and under which of its
  // keys. The copath subtrees are untouched by the merge, so their
  // resolutions are those the sender encrypted to.
  NodeIndex own_node(own);
  std::optional<size_t> step_at;
  // The first step whose copath subtree holds this member is the lowest one, where its secret
  // enters.
  for (size_t i = 0; i < steps.size() && !step_at; ++i) {
    if (in_subtree(own_node, steps[i].copath_child)) step_at = i;
  }
  if (!step_at) return make_error("update path does not reach this member");
  std::vector<NodeIndex> res = tree.resolution(steps[*step_at].copath_child, excluded);
  const SecretBytes* private_key = nullptr;
  size_t cipher_at = 0;
  // The first resolution node above this member whose current key it holds decides the ciphertext;
  // cipher_at is that node's position in the resolution.
  for (size_t j = 0; j < res.size() && !private_key; ++j) {
    if (!in_subtree(own_node, res[j])) continue;
    private_key = keys.find(res[j], tree.encryption_key(res[j]));
    cipher_at = j;
  }
  if (!private_key) return make_error("no private key for the update path");

  // The context is encoded after the merge, so it matches the one the sender sealed under.
  QTRY_ASSIGN(Bytes ctx, encoded_context(context, tree));
  const HPKECiphertext& ct = path.nodes[*step_at].encrypted_path_secret[cipher_at];
  SecretBytes private_copy = *private_key;
  Result<SecretBytes> secret =
      decrypt_with_label(private_copy.view(), kUpdatePathLabel, ctx, ct.kem_output, ct.ciphertext);
  if (!secret.ok()) return std::move(secret).error().wrap("update path secret: ");

  // The sender's path replaced whatever this member held on it.
  keys.prune(tree);
  AppliedPath out;
  out.decrypted_at = steps[*step_at].node;
  // The secret is copied into the result before it is moved on.
  out.path_secret = *secret;
  QTRY_ASSIGN(out.commit_secret, install_path_secret(tree, out.decrypted_at, std::move(*secret), keys));
  return out;
}

Result<SecretBytes> install_path_secret(const GroupTree& tree, NodeIndex at, SecretBytes path_secret,
                                        PathKeys& keys) {
  if (!tree.contains(at) || is_leaf(at)) return make_error("path secret for a node outside the tree");
  if (tree.is_blank(at)) return make_error("path secret for a blank node");
  // The committer's path secrets run along its filtered direct path, which
  // above `at` is exactly the non-blank ancestors.
  std::vector<NodePathSecret> chain;
  // For example, `at` with ancestors a1 (non-blank), a2 (blank) and a3 (root) gives the chain [at:
  // s, a1: next(s), a3: next(next(s))], and the commit secret is the secret one step past a3.
  chain.push_back({at, std::move(path_secret)});
  for (NodeIndex x : direct_path(at, tree.leaf_count())) {
    if (tree.is_blank(x)) continue;
    SecretBytes next = next_path_secret(chain.back().secret);
    chain.push_back({x, std::move(next)});
  }
  SecretBytes commit_secret = next_path_secret(chain.back().secret);

  // Every key is checked before any is kept.
  std::vector<hpke::KeyPair> derived;
  derived.reserve(chain.size());
  for (const auto& link : chain) {
    derived.push_back(node_key_pair(link.secret));
    // Any mismatch returns before anything is stored, so this function leaves `keys` unchanged on
    // failure.
    if (!ct_equal(derived.back().public_key, tree.encryption_key(link.node))) {
      return make_error("path secret does not match the key at node " + std::to_string(link.node.value));
    }
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    keys.set(chain[i].node, std::move(derived[i].private_key), std::move(derived[i].public_key));
  }
  return commit_secret;
}

}  // namespace quendrel::mls
