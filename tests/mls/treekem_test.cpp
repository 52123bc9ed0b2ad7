/*
 * Tests TreeKEM update paths in four ways: the cipher-suite-1 test vectors decrypt for every
 * member whose private state they give; freshly made paths reach every other member; a member left
 * out as new can still join from a path secret; and forged paths are refused with specific errors.
 * It also round-trips PathKeys through TLS encoding and commits in separate groups on separate
 * threads. load builds a Fixture from a vector case, and small_group with commit_round builds a
 * group from generated keys. Each check applies a path to copies of the tree and the PathKeys, so
 * the baseline that later members start from stays as it was.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "mls/crypto/encrypt_with_label.h"
#include "mls/crypto/hpke.h"
#include "mls/crypto/labeled.h"
#include "mls/messages/ratchet_tree.h"
#include "mls/messages/update_path.h"
#include "mls/tls/codec.h"
#include "mls/tree/group_tree.h"
#include "mls/tree/path_keys.h"
#include "mls/tree/tree_validation.h"
#include "mls/tree/treekem.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using quendrel::testing::hex;

struct Member {
  LeafIndex leaf;
  Bytes signature_private;
  // The private keys this member holds. Each is stored under its node together with the public key
  // it belongs to.
  PathKeys keys;
};

// One vector case: the tree, the context, and every member whose private
// state the vector gives.
struct Fixture {
  GroupTree tree;
  GroupContext context;
  std::map<uint32_t, Member> members;
};

// Builds the tree from the vector's serialized ratchet tree and the context from its fields. It
// then loads each private member and checks every private key against the public key the tree
// holds, so a bad fixture fails here and not later as a decryption error.
Fixture load(const nlohmann::json& c) {
  Fixture f;
  auto wire = tls::deserialize<RatchetTree>(hex(c["ratchet_tree"]));
  EXPECT_TRUE(wire.ok()) << wire.error().message;
  f.tree = std::move(GroupTree::from_wire(*wire)).value();
  // Fixed at 1 because suite_one_cases only passes cipher-suite-1 cases.
  f.context.cipher_suite = 1;
  f.context.group_id = hex(c["group_id"]);
  f.context.epoch = c["epoch"].get<uint64_t>();
  f.context.confirmed_transcript_hash = hex(c["confirmed_transcript_hash"]);
  for (const auto& lp : c["leaves_private"]) {
    LeafIndex leaf(lp["index"].get<uint32_t>());
    Member m{leaf, hex(lp["signature_priv"]), PathKeys(leaf)};
    Bytes priv = hex(lp["encryption_priv"]);
    // The leaf's HPKE private key must give the leaf's published encryption key before it is
    // stored.
    EXPECT_EQ(*hpke::public_key_of(priv), f.tree.leaf(leaf)->encryption_key);
    m.keys.set(NodeIndex(leaf), SecretBytes(priv), f.tree.leaf(leaf)->encryption_key);
    for (const auto& ps : lp["path_secrets"]) {
      NodeIndex node(ps["node"].get<uint32_t>());
      SecretBytes secret(hex(ps["path_secret"]));
      // A node's key pair comes from its path secret through derive_secret with the "node" label.
      // The public half must equal the key the tree already has at that node.
      hpke::KeyPair kp = hpke::derive_key_pair(derive_secret(secret.view(), "node").view());
      EXPECT_EQ(kp.public_key, f.tree.encryption_key(node)) << "node " << node.value;
      m.keys.set(node, std::move(kp.private_key), kp.public_key);
    }
    // Keyed by leaf index so the tests can compare it directly with a sender's index.
    f.members.emplace(leaf.value, std::move(m));
  }
  return f;
}

// Reads every vector case and keeps only those whose cipher_suite is 1. All other cases are
// dropped.
std::vector<nlohmann::json> suite_one_cases() {
  auto all = nlohmann::json::parse(quendrel::testing::read_testdata("mls/treekem.json"));
  std::vector<nlohmann::json> out;
  for (const auto& c : all) {
    if (c["cipher_suite"].get<int>() == 1) out.push_back(c);
  }
  return out;
}

TEST(TreeKem, OfficialUpdatePathsDecryptForEveryMember) {
  auto cases = suite_one_cases();
  ASSERT_FALSE(cases.empty());
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const auto& c = cases[ci];
    // Kept const. Each receiving member below copies the tree and its keys, because
    // apply_update_path rewrites both in place.
    const Fixture base = load(c);
    for (const auto& u : c["update_paths"]) {
      LeafIndex sender(u["sender"].get<uint32_t>());
      SCOPED_TRACE(::testing::Message() << "case " << ci << " sender " << sender.value);
      auto path = tls::deserialize<UpdatePath>(hex(u["update_path"]));
      ASSERT_TRUE(path.ok()) << path.error().message;
      for (const auto& [index, member] : base.members) {
        // The sender does not process its own update path.
        if (index == sender.value) continue;
        SCOPED_TRACE(index);
        GroupTree tree = base.tree;
        PathKeys keys = member.keys;
        // The empty exclusion list means no leaf is treated as newly added, so every copath
        // resolution member is expected to have a ciphertext.
        auto applied = apply_update_path(tree, sender, *path, base.context, {}, keys);
        ASSERT_TRUE(applied.ok()) << applied.error().message;
        EXPECT_EQ(tree.root_hash(), hex(u["tree_hash_after"]));
        // The vector's path_secrets is indexed by the receiving member's leaf, giving the secret
        // that member should recover where it decrypts.
        EXPECT_EQ(applied->path_secret.expose(), hex(u["path_secrets"][index]));
        EXPECT_EQ(applied->commit_secret.expose(), hex(u["commit_secret"]));
        // The tree with the path applied must still pass full validation for this group id.
        EXPECT_TRUE(validate_tree(tree, base.context.group_id).ok());
      }
    }
  }
}

// Every member with private state commits once from the base tree. Every other such member must
// then decrypt that commit.
TEST(TreeKem, FreshPathsFromEveryMemberReachEveryOther) {
  for (const auto& c : suite_one_cases()) {
    const Fixture base = load(c);
    for (const auto& [from, committer] : base.members) {
      SCOPED_TRACE(from);
      GroupTree tree = base.tree;
      PathKeys keys = committer.keys;
      // create_update_path writes the new leaf and path keys into tree and keys, and returns the
      // path, the path secrets it made and the commit secret.
      auto created = create_update_path(tree, committer.leaf, *tree.leaf(committer.leaf),
                                        committer.signature_private, base.context, {}, keys);
      ASSERT_TRUE(created.ok()) << created.error().message;
      ASSERT_TRUE(validate_tree(tree, base.context.group_id).ok());
      // The committer's keys now hold the private key for its new leaf encryption key.
      EXPECT_TRUE(keys.find(NodeIndex(committer.leaf), tree.leaf(committer.leaf)->encryption_key));

      for (const auto& [index, member] : base.members) {
        if (index == from) continue;
        // Receivers start from the tree as it was before the commit, not from the committer's
        // updated tree.
        GroupTree other = base.tree;
        PathKeys other_keys = member.keys;
        auto applied =
            apply_update_path(other, committer.leaf, created->update_path, base.context, {}, other_keys);
        ASSERT_TRUE(applied.ok()) << index << ": " << applied.error().message;
        EXPECT_EQ(applied->commit_secret.expose(), created->commit_secret.expose()) << index;
        // After applying, the receiver's tree hash must equal the committer's.
        EXPECT_EQ(other.root_hash(), tree.root_hash()) << index;
        // The secret decrypted is the committer's for that node.
        bool found = false;
        // decrypted_at names the node whose ciphertext the receiver opened. The committer must
        // have made a path secret for that node, and it must be the one recovered.
        for (const auto& ps : created->path_secrets) {
          if (ps.node == applied->decrypted_at) {
            found = true;
            EXPECT_EQ(ps.secret.expose(), applied->path_secret.expose());
          }
        }
        EXPECT_TRUE(found) << index;
      }
    }
  }
}

// A four-member tree built from scratch: each member commits once so every
// parent is set, then leaf 3 commits with leaf 2 excluded as new.
struct SmallGroup {
  GroupTree tree;
  GroupContext context;
  // Both vectors are indexed by leaf. small_group adds leaves in order with no blanks, so member i
  // sits at leaf i.
  std::vector<Bytes> signers;
  std::vector<PathKeys> keys;
};

// Makes n members with fresh Ed25519 signing keys and HPKE encryption keys. Each leaf is signed
// and added before the next, and only each member's own leaf key goes into its PathKeys.
SmallGroup small_group(uint32_t n) {
  SmallGroup g;
  g.context.cipher_suite = 1;
  g.context.group_id = to_bytes("treekem test group");
  for (uint32_t i = 0; i < n; ++i) {
    SecretBytes sig = crypto::ed25519_generate();
    hpke::KeyPair enc = hpke::generate_key_pair();
    LeafNode leaf;
    leaf.encryption_key = enc.public_key;
    leaf.signature_key = *crypto::ed25519_public(sig.view());
    leaf.credential = Credential::basic(to_bytes("member " + std::to_string(i)));
    leaf.capabilities.versions = {1};
    leaf.capabilities.cipher_suites = {1};
    leaf.capabilities.credentials = {1};
    // Valid from 0 to the largest uint64, so no lifetime check can reject these leaves.
    leaf.lifetime = {0, ~uint64_t{0}};
    // Signed before the leaf is in any group, with an empty group id and index 0.
    EXPECT_TRUE(sign_leaf_node(leaf, sig.view(), {}, 0).ok());
    LeafIndex at = g.tree.add_leaf(leaf);
    g.signers.push_back(sig.expose());
    g.keys.emplace_back(at);
    g.keys.back().set(NodeIndex(at), std::move(enc.private_key), enc.public_key);
  }
  return g;
}

// Commits from `from` and has every other member apply it.
void commit_round(SmallGroup& g, uint32_t from) {
  // Only the copy gets the new path. g.tree stays at the pre-commit state until the end, because
  // receivers must apply the path to the tree as it was before the commit.
  GroupTree committed = g.tree;
  auto created = create_update_path(committed, LeafIndex(from), *committed.leaf(LeafIndex(from)),
                                    g.signers[from], g.context, {}, g.keys[from]);
  ASSERT_TRUE(created.ok()) << created.error().message;
  // g.keys[i] is updated in place, so each member keeps its new path keys for later rounds.
  for (uint32_t i = 0; i < g.keys.size(); ++i) {
    if (i == from) continue;
    GroupTree t = g.tree;
    auto applied = apply_update_path(t, LeafIndex(from), created->update_path, g.context, {}, g.keys[i]);
    ASSERT_TRUE(applied.ok()) << i << ": " << applied.error().message;
    ASSERT_EQ(applied->commit_secret.expose(), created->commit_secret.expose());
  }
  // Reached only if every member applied the path, because each ASSERT returns early from this
  // function.
  g.tree = committed;
}

TEST(TreeKem, NewMembersGetNoCiphertextsAndMayJoinByPathSecret) {
  // Three members commit in turn so parent nodes hold keys before the add.
  SmallGroup g = small_group(3);
  commit_round(g, 0);
  commit_round(g, 2);
  // Leaf 3 joins; leaf 0 commits the add with its path.
  SmallGroup joiner = small_group(1);
  LeafNode new_leaf = *joiner.tree.leaf(LeafIndex(0));
  LeafIndex added = g.tree.add_leaf(new_leaf);
  // Leaves 0 to 2 are taken, so the new leaf lands at 3.
  ASSERT_EQ(added.value, 3u);
  g.keys.emplace_back(added);
  g.keys.back() = PathKeys(added);
  // The joiner sat at leaf 0 in its own group, so its leaf private key is found under node 0 with
  // its encryption key.
  g.keys.back().set(NodeIndex(added), *joiner.keys[0].find(NodeIndex(0u), new_leaf.encryption_key),
                    new_leaf.encryption_key);

  GroupTree committed = g.tree;
  // Leaf 3 is excluded so the commit writes no ciphertext to it. The receivers at 234 pass the
  // same list.
  const LeafIndex excluded[] = {added};
  auto created = create_update_path(committed, LeafIndex(0), *committed.leaf(LeafIndex(0)), g.signers[0],
                                    g.context, excluded, g.keys[0]);
  ASSERT_TRUE(created.ok()) << created.error().message;
  // Root's copath child is node 5 (leaves 2, 3): only leaf 2 is written to.
  ASSERT_EQ(created->update_path.nodes.size(), 2u);
  EXPECT_EQ(created->update_path.nodes[1].encrypted_path_secret.size(), 1u);

  // The joiner takes the root's path secret, as a Welcome would carry it.
  NodeIndex lca = common_ancestor(LeafIndex(0), added);
  const SecretBytes* lca_secret = nullptr;
  for (const auto& ps : created->path_secrets) {
    if (ps.node == lca) lca_secret = &ps.secret;
  }
  ASSERT_NE(lca_secret, nullptr);
  PathKeys joiner_keys = g.keys[3];
  // Installing the secret at the common ancestor derives the keys from there upward and returns
  // the commit secret. It must equal the committer's.
  auto commit_secret = install_path_secret(committed, lca, *lca_secret, joiner_keys);
  ASSERT_TRUE(commit_secret.ok()) << commit_secret.error().message;
  EXPECT_EQ(commit_secret->expose(), created->commit_secret.expose());
  EXPECT_TRUE(joiner_keys.has(lca));

  // A path secret that is not the node's is refused.
  PathKeys wrong = g.keys[3];
  // A random 32-byte secret gives a key other than the root's published key.
  auto bad = install_path_secret(committed, lca, crypto::random_secret(32), wrong);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "path secret does not match the key at node 3");

  // Members 1 and 2 process the commit with the same exclusion.
  for (uint32_t i : {1u, 2u}) {
    GroupTree t = g.tree;
    auto applied = apply_update_path(t, LeafIndex(0), created->update_path, g.context, excluded, g.keys[i]);
    ASSERT_TRUE(applied.ok()) << i << ": " << applied.error().message;
    EXPECT_EQ(applied->commit_secret.expose(), created->commit_secret.expose());
  }
}

TEST(TreeKem, RefusesForgedUpdatePaths) {
  // Four members, with commits from leaves 0 and 3, so nodes 1 and 5 hold keys before leaf 1
  // commits.
  SmallGroup g = small_group(4);
  commit_round(g, 0);
  commit_round(g, 3);

  GroupTree committed = g.tree;
  // A copy, so g.keys[1] is left untouched by the forged commit.
  PathKeys committer_keys = g.keys[1];
  auto created = create_update_path(committed, LeafIndex(1), *committed.leaf(LeafIndex(1)), g.signers[1],
                                    g.context, {}, committer_keys);
  ASSERT_TRUE(created.ok());
  const UpdatePath& good = created->update_path;

  // Re-signs a changed leaf node as leaf 1 in this group. The case then fails past the signature
  // check, at the rule it targets.
  auto resigned = [&](UpdatePath p) {
    EXPECT_TRUE(sign_leaf_node(p.leaf_node, g.signers[1], g.context.group_id, 1).ok());
    return p;
  };
  struct Case {
    const char* name;
    std::function<UpdatePath()> make;
    LeafIndex sender;
    const char* error;
  };
  const Case cases[] = {
      {"leaf changed after signing",
       [&] {
         UpdatePath p = good;
         p.leaf_node.credential.identity.push_back('!');
         return p;
       },
       LeafIndex(1), "bad update path leaf node signature"},
      {"claimed by another sender", [&] { return good; }, LeafIndex(3), "bad update path leaf node signature"},
      {"not a commit leaf",
       [&] {
         UpdatePath p = good;
         p.leaf_node.source = LeafNodeSource::kUpdate;
         return resigned(p);
       },
       LeafIndex(1), "update path leaf node not from a commit"},
      {"old encryption key",
       [&] {
         UpdatePath p = good;
         // Puts back leaf 1's key from before the commit.
         p.leaf_node.encryption_key = g.tree.leaf(LeafIndex(1))->encryption_key;
         return resigned(p);
       },
       LeafIndex(1), "update path keeps the old encryption key"},
      {"key of another node",
       [&] {
         UpdatePath p = good;
         // nodes[1] is the root. It gets leaf 3's current key, a key the tree already holds.
         p.nodes[1].encryption_key = g.tree.leaf(LeafIndex(3))->encryption_key;
         return p;
       },
       LeafIndex(1), "update path encryption key already in the tree"},
      {"sender's old path key",
       [&] {
         UpdatePath p = good;
         // Node 1 is the parent of leaves 0 and 1, whose key is still in the pre-commit tree.
         p.nodes[0].encryption_key = g.tree.encryption_key(NodeIndex(1));
         return p;
       },
       LeafIndex(1), "update path encryption key already in the tree"},
      {"node missing",
       [&] {
         UpdatePath p = good;
         p.nodes.pop_back();
         return p;
       },
       LeafIndex(1), "update path length mismatch"},
      {"ciphertext missing",
       [&] {
         UpdatePath p = good;
         p.nodes[1].encrypted_path_secret.clear();
         return p;
       },
       LeafIndex(1), "update path ciphertext count mismatch"},
      {"public key swapped",
       [&] {
         UpdatePath p = good;
         // A fresh key that is in no tree. The signed leaf's parent hash covers the path keys, so
         // only the hash check catches it.
         p.nodes[1].encryption_key = hpke::generate_key_pair().public_key;
         return p;
       },
       LeafIndex(1), "update path parent hash mismatch"},
      {"path secret that does not give the announced key",
       [&] {
         // Leaf 2 decrypts the root's path secret under node 5; a secret
         // other than the one the root's key came from decrypts fine.
         UpdatePath p = good;
         GroupContext ctx = g.context;
         // The encryption context is the group context carrying the post-commit tree hash, the
         // same as for honest ciphertexts, so decryption succeeds.
         ctx.tree_hash = committed.root_hash();
         // Node 5 is the parent of leaves 2 and 3. Receiver 2 holds its key from the commit by
         // leaf 3.
         auto sealed = encrypt_with_label(g.tree.encryption_key(NodeIndex(5)), "UpdatePathNode",
                                          tls::serialize(ctx).value(), crypto::random_bytes(32));
         EXPECT_TRUE(sealed.ok());
         p.nodes[1].encrypted_path_secret[0] = {sealed->enc, sealed->ciphertext};
         return p;
       },
       LeafIndex(1), "path secret does not match the key at node 3"},
      {"ciphertext corrupted",
       [&] {
         UpdatePath p = good;
         for (auto& n : p.nodes) {
           // Flips a bit in the first byte of every ciphertext, so HPKE authentication fails.
           for (auto& ct : n.encrypted_path_secret) ct.ciphertext[0] ^= 1;
         }
         return p;
       },
       LeafIndex(1), "update path secret: authentication failed"},
  };
  for (const auto& c : cases) {
    GroupTree t = g.tree;
    // Every case is processed by member 2 on fresh copies.
    PathKeys keys = g.keys[2];
    auto applied = apply_update_path(t, c.sender, c.make(), g.context, {}, keys);
    ASSERT_FALSE(applied.ok()) << c.name;
    EXPECT_EQ(applied.error().message, c.error) << c.name;
  }

  // The untouched path still goes through: the cases above worked on copies.
  GroupTree t = g.tree;
  PathKeys keys = g.keys[2];
  EXPECT_TRUE(apply_update_path(t, LeafIndex(1), good, g.context, {}, keys).ok());
}

TEST(TreeKem, DerivedKeyMismatchIsRefused) {
  // A committer that encrypts a path secret not matching the key it
  // announces: the receiver must notice when it derives the key.
  SmallGroup g = small_group(2);
  // In a two-member tree leaf 0's only copath node is leaf 1, so the single ciphertext is
  // encrypted to leaf 1's key.
  GroupTree committed = g.tree;
  auto created = create_update_path(committed, LeafIndex(0), *committed.leaf(LeafIndex(0)), g.signers[0],
                                    g.context, {}, g.keys[0]);
  ASSERT_TRUE(created.ok());
  UpdatePath forged = created->update_path;
  GroupContext ctx = g.context;
  ctx.tree_hash = committed.root_hash();
  auto sealed = encrypt_with_label(g.tree.leaf(LeafIndex(1))->encryption_key, "UpdatePathNode",
                                   tls::serialize(ctx).value(), crypto::random_bytes(32));
  ASSERT_TRUE(sealed.ok());
  // Swaps in a random 32-byte secret sealed with the honest context. It decrypts, but the key it
  // derives is not the one at the root, node 1.
  forged.nodes[0].encrypted_path_secret[0] = {sealed->enc, sealed->ciphertext};
  GroupTree t = g.tree;
  auto applied = apply_update_path(t, LeafIndex(0), forged, g.context, {}, g.keys[1]);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message, "path secret does not match the key at node 1");
}

TEST(TreeKem, PathKeysSurviveTheirStoredForm) {
  SmallGroup g = small_group(4);
  // After leaf 2 commits in a four-leaf tree, its keys cover node 4, its parent node 5 and the
  // root node 3, which makes three.
  commit_round(g, 2);
  const PathKeys& keys = g.keys[2];
  ASSERT_EQ(keys.size(), 3u);
  auto back = tls::deserialize<PathKeys>(tls::serialize(keys).value());
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->own_leaf(), LeafIndex(2));
  for (uint32_t x : {4u, 5u, 3u}) {
    // find needs the public key as well as the node, so each lookup also checks that the key
    // matches the tree.
    const SecretBytes* a = keys.find(NodeIndex(x), g.tree.encryption_key(NodeIndex(x)));
    const SecretBytes* b = back->find(NodeIndex(x), g.tree.encryption_key(NodeIndex(x)));
    ASSERT_TRUE(a && b) << x;
    EXPECT_EQ(a->expose(), b->expose());
  }
  Bytes cut = tls::serialize(keys).value();
  // Dropping the last byte must make decoding fail, not yield a partial PathKeys.
  cut.pop_back();
  EXPECT_FALSE(tls::deserialize<PathKeys>(cut).ok());
}

}  // namespace
}  // namespace quendrel::mls

namespace quendrel::mls {
namespace {

// Commits in separate groups may run at once: nothing in the tree code is
// shared between groups.
TEST(ConcurrentTreeKem, SimultaneousCommitsInSeparateGroups) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no locking.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      SmallGroup g = small_group(8);
      for (uint32_t round = 0; round < 4; ++round) {
        // Picks a different committer each round, e.g. thread 1 commits from leaves 1, 4, 7, then
        // 2.
        uint32_t from = (round * 3 + static_cast<uint32_t>(t)) % 8;
        GroupTree committed = g.tree;
        auto created = create_update_path(committed, LeafIndex(from), *committed.leaf(LeafIndex(from)),
                                          g.signers[from], g.context, {}, g.keys[from]);
        // The failure is counted and the round skipped, leaving g.tree as it was.
        if (!created.ok()) {
          ++failures[t];
          continue;
        }
        for (uint32_t i = 0; i < 8; ++i) {
          if (i == from) continue;
          GroupTree mine = g.tree;
          auto applied = apply_update_path(mine, LeafIndex(from), created->update_path, g.context, {}, g.keys[i]);
          if (!applied.ok() || applied->commit_secret.expose() != created->commit_secret.expose()) ++failures[t];
        }
        g.tree = committed;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace quendrel::mls
