// Anyone who holds a member's key package (it is public) can make up a group
// and send the member a Welcome into it. Each row breaks one rule that RFC
// 9420 gives a joiner; the joiner refuses it, stays as it was, and still
// joins a Welcome that breaks none.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/forgery.h"
#include "mls/limits.h"
#include "mls/tree/parent_hash.h"
#include "session/mls_session.h"
#include "session/session_fixture.h"

namespace quendrel::testing {
namespace {

using namespace quendrel::mls;

// One row's recipe for a forged Welcome. Left at its defaults, it describes a Welcome that breaks
// nothing: epoch 1, the current MLSMessage version, no extensions, no root key and the joiner's
// own leaf in the tree.
struct Forgery {
  LeafNode forger;
  ExtensionList context_extensions;
  ExtensionList info_extensions;
  uint64_t epoch = 1;
  uint16_t version = kProtocolVersion;
  // When set, the forger's leaf comes from a commit whose path put this key
  // at the root.
  std::optional<Bytes> root_key;
  // Whatever else a forger might try (the GroupInfo's signer, the secrets).
  std::function<void(test::WelcomeForgery&)> also;
  // When set, leaf 1 holds a freshly generated forger-style leaf instead of the joiner's
  // key-package leaf, so the joiner finds no leaf of its own.
  bool leave_joiner_out = false;
};

// Serializes the RequiredCapabilities into the body of a required_capabilities extension; value()
// assumes serialization cannot fail for these small inputs.
Extension require(RequiredCapabilities rc) { return Extension{extension_type::kRequiredCapabilities, tls::serialize(rc).value()}; }

// Builds a two-leaf tree with the forger at leaf 0 and the joiner at leaf 1, so parent node 1 is
// the root. It then signs the GroupInfo as `forger_signer` and serializes the Welcome. The
// GroupContext version is always kProtocolVersion; `s.version` only sets the MLSMessage version.
Bytes forge(const Forgery& s, const KeyPackage& joiner, const SignatureKeyPair& forger_signer, ByteView group_id) {
  test::WelcomeForgery f;
  f.joiner = joiner;
  f.signer = &forger_signer;
  f.version = s.version;
  f.info_extensions = s.info_extensions;
  f.context.version = kProtocolVersion;
  f.context.cipher_suite = kCipherSuite;
  f.context.group_id = Bytes(group_id.begin(), group_id.end());
  f.context.epoch = s.epoch;
  // The confirmed transcript hash is a fixed 32-byte value; no earlier epoch exists to produce a
  // real one.
  f.context.confirmed_transcript_hash = Bytes(32, 0x33);
  f.context.extensions = s.context_extensions;
  // A copy, so the source, lifetime and parent-hash edits below and the re-signing touch only this
  // Welcome and not the recipe.
  LeafNode forger = s.forger;
  f.tree.add_leaf(forger);
  if (s.leave_joiner_out) {
    f.tree.add_leaf(test::forger_leaf(SignatureKeyPair::generate()));
  } else {
    f.tree.add_leaf(joiner.leaf_node);
  }
  if (s.root_key) {
    // The forger "committed" before the joiner came: its path set the root,
    // where the joiner is now unmerged, and its leaf links to the root.
    f.tree.set_parent(NodeIndex(1), ParentNode{*s.root_key, {}, {1}});
    forger.source = LeafNodeSource::kCommit;
    forger.lifetime = {};
    // The parent hash of root node 1 is taken with node 2, the joiner's leaf, as the sibling. This
    // needs the tree already filled in and node 1 already set.
    forger.parent_hash = parent_hash_of(f.tree, NodeIndex(1), NodeIndex(2));
    EXPECT_TRUE(sign_leaf_node(forger, forger_signer.private_key.view(), group_id, 0).ok());
  } else {
    EXPECT_TRUE(sign_leaf_node(forger, forger_signer.private_key.view(), {}, 0).ok());
  }
  f.tree.set_leaf(LeafIndex(0), forger);
  // Runs last, after signing, so a row can replace anything already set, such as the signer,
  // signer leaf, tree, tree hash, PSKs or path secret.
  if (s.also) s.also(f);
  return f.build();
}

TEST(ForgedWelcome, EachBrokenRuleIsRefused) {
  // One joiner session serves every row. Its epoch staying at 0 after each refusal is what shows
  // that a refused Welcome changed nothing.
  uint32_t joiner = create_session("joiner");
  auto kp = session::decode_key_package(key_package_of(joiner));
  ASSERT_TRUE(kp.ok());
  SignatureKeyPair forger_signer = SignatureKeyPair::generate();
  SignatureKeyPair other_signer = SignatureKeyPair::generate();
  // The same 16-byte group id feeds every forged GroupContext and every commit-sourced leaf
  // signature.
  const Bytes group_id(16, 0x47);
  const Credential x509 = Credential::x509({to_bytes("certificate")});

  struct Case {
    const char* name;
    std::function<void(Forgery&)> change;
    std::string error;
  };
  // Each row changes a fresh default Forgery in one way and names the exact error the joiner must
  // report.
  const Case cases[] = {
      {"an encryption key of 33 bytes", [](Forgery& s) { s.forger.encryption_key.push_back(0); },
       "mls: staged: ratchet tree: leaf 0: leaf encryption key has the wrong size"},
      {"an empty signature key", [](Forgery& s) { s.forger.signature_key.clear(); },
       "mls: staged: ratchet tree: leaf 0: leaf signature key has the wrong size"},
      {"a parent key of 31 bytes", [](Forgery& s) { s.root_key = Bytes(31, 0x51); },
       "mls: staged: ratchet tree: node 1: parent encryption key has the wrong size"},
      {"a leaf without mls10", [](Forgery& s) { s.forger.capabilities.versions = {2}; },
       "mls: staged: leaf 0: leaf does not support mls10"},
      {"a leaf without suite 1", [](Forgery& s) { s.forger.capabilities.cipher_suites = {2, 3}; },
       "mls: staged: leaf 0: leaf does not support the cipher suite"},
      {"a leaf whose credential type is not among its capabilities",
       [](Forgery& s) { s.forger.capabilities.credentials = {2}; },
       "mls: staged: leaf 0: leaf does not advertise its own credential type"},
      {"a leaf extension that is not advertised", [](Forgery& s) { s.forger.extensions = {Extension{0x0B0B, {1}}}; },
       "mls: staged: leaf 0: leaf carries an extension it does not advertise"},
      {"65,530 leaf extensions", [](Forgery& s) { s.forger.extensions.assign(65530, Extension{1, {}}); },
       "mls: staged: ratchet tree: leaf lists more than 256 extensions"},
      {"an X.509 leaf in a basic-only group",
       [&](Forgery& s) {
         // The forger's leaf now uses an X.509 credential.
         s.forger.credential = x509;
         // The forger advertises both types 1 and 2, so its own-credential check passes and the
         // refusal comes from the check across all members.
         s.forger.capabilities.credentials = {1, 2};
       },
       "mls: staged: a credential type in use is not supported by every member"},
      {"unmet required_capabilities",
       [](Forgery& s) {
         // The forger advertises credential type 2, so only leaf 1, the joiner, fails the
         // requirement.
         s.forger.capabilities.credentials = {1, 2};
         // The three lists are extension, proposal and credential types; only credential type 2 is
         // required.
         s.context_extensions = {require({{}, {}, {2}})};
       },
       "mls: staged: leaf 1: leaf lacks a required credential"},
      {"a GroupContext extension type the joiner does not support",
       [](Forgery& s) {
         // The forger advertises type 0x0B0B, so the refusal is the joiner's own lack of support.
         // 0x0B0B is 11 × 256 + 11 = 2827, the number in the error.
         s.forger.capabilities.extensions = {0x0B0B};
         s.context_extensions = {Extension{0x0B0B, {}}};
       },
       "mls: staged: group context extension 2827 is not supported"},
      {"the same extension type twice in the GroupContext",
       [](Forgery& s) { s.context_extensions = {require({}), require({})}; },
       "mls: staged: group context extensions list a type twice"},
      {"two ratchet_tree extensions in the GroupInfo",
       [](Forgery& s) { s.info_extensions = {Extension{extension_type::kRatchetTree, {0}}}; },
       "mls: staged: GroupInfo extensions list a type twice"},
      {"a key-package leaf with lifetime [0, 2^64 - 1]", [](Forgery& s) { s.forger.lifetime = {0, ~uint64_t{0}}; },
       "mls: staged: leaf 0: lifetime longer than 7776000 seconds"},
      {"a small-order key at the root", [](Forgery& s) { s.root_key = Bytes(32, 0); },
       "mls: staged: parent node 1 key is not a usable X25519 public key"},
      {"MLSMessage version 0", [](Forgery& s) { s.version = 0; }, "mls: staged: unsupported protocol version"},
      {"MLSMessage version 2", [](Forgery& s) { s.version = 2; }, "mls: staged: unsupported protocol version"},
      {"MLSMessage version 0xFFFF", [](Forgery& s) { s.version = 0xFFFF; }, "mls: staged: unsupported protocol version"},
      {"epoch 2^64 - 1, which no commit can advance", [](Forgery& s) { s.epoch = ~uint64_t{0}; },
       "mls: staged: group is at its last epoch"},
      {"another cipher suite in the GroupContext",
       [](Forgery& s) { s.also = [](test::WelcomeForgery& f) { f.context.cipher_suite = 3; }; },
       "mls: staged: group runs another version or cipher suite"},
      {"a GroupContext one byte longer than a group takes in",
       [](Forgery& s) {
         s.also = [](test::WelcomeForgery& f) {
           // The probe copies the context with its real tree hash, so the filler extension is
           // sized against the context exactly as it will be serialized.
           GroupContext probe = f.context;
           probe.tree_hash = f.tree.root_hash();
           // The external_senders extension is padded until the serialized context is one byte
           // over kMaxGroupContextBytes.
           f.context.extensions = {test::external_senders_filling(probe, kMaxGroupContextBytes + 1)};
         };
       },
       "mls: staged: GroupContext longer than 1048576 bytes"},
      {"a GroupInfo signed with another key",
       [&](Forgery& s) { s.also = [&](test::WelcomeForgery& f) { f.signer = &other_signer; }; },
       "mls: staged: GroupInfo signature is invalid"},
      {"a GroupInfo signer outside the tree",
       [](Forgery& s) { s.also = [](test::WelcomeForgery& f) { f.signer_leaf = 5; }; },
       "mls: staged: GroupInfo signer is not a member"},
      {"a GroupInfo signer at a blank leaf",
       [](Forgery& s) {
         s.also = [](test::WelcomeForgery& f) {
           // A third member makes the tree four leaves wide; the fourth is blank.
           f.tree.add_leaf(test::forger_leaf(SignatureKeyPair::generate()));
           // Index 3 lies inside the four-leaf tree but is blank, unlike index 5 in the previous
           // row, which is past the end; both get the same message.
           f.signer_leaf = 3;
         };
       },
       "mls: staged: GroupInfo signer is not a member"},
      {"a tree hash that is not the tree's",
       [](Forgery& s) { s.also = [](test::WelcomeForgery& f) { f.tree_hash = Bytes(32, 1); }; },
       "mls: staged: tree hash does not match the group context"},
      {"a tree without the joiner's leaf", [](Forgery& s) { s.leave_joiner_out = true; },
       "mls: staged: this member's leaf is not in the tree"},
      {"a confirmation tag that does not match",
       [](Forgery& s) { s.also = [](test::WelcomeForgery& f) { f.wrong_confirmation_tag = true; }; },
       "mls: staged: confirmation tag does not match"},
      {"a PSK the joiner does not hold",
       [](Forgery& s) {
         s.also = [](test::WelcomeForgery& f) {
           // A PSK id and nonce the joiner never stored, so looking up the PSK fails.
           PreSharedKeyID id;
           id.psk_id = to_bytes("nobody's");
           id.psk_nonce = Bytes(32, 9);
           f.psks = {id};
         };
       },
       "mls: staged: unknown PSK"},
      {"a path secret that does not give the root's key",
       [](Forgery& s) {
         // The root gets a valid fresh public key, but the fixed path secret of 32 bytes of 0x77
         // cannot derive it.
         s.root_key = hpke::generate_key_pair().public_key;
         s.also = [](test::WelcomeForgery& f) { f.path_secret = Bytes(32, 0x77); };
       },
       "mls: staged: path secret: path secret does not match the key at node 1"},
  };
  // Rows run in order on the same joiner, so any state a refusal left behind would show up in the
  // next row or in the sound Welcome after the loop.
  for (const auto& c : cases) {
    Forgery s;
    // The default leaf is set before `change`, so a row may edit or replace it.
    s.forger = test::forger_leaf(forger_signer);
    c.change(s);
    Bytes welcome = forge(s, *kp, forger_signer, group_id);
    EXPECT_FALSE(qel_mls_accept_welcome(joiner, welcome.data(), welcome.size())) << c.name;
    EXPECT_EQ(last_error(), c.error) << c.name;
    EXPECT_EQ(qel_mls_epoch(joiner), 0u) << c.name;
  }

  // A root key that later commits can encrypt to is taken, and GroupInfo
  // extensions the joiner does not know are ignored, in a Welcome that
  // breaks nothing: the refusals left the joiner as it was.
  Forgery sound;
  // Everything stays at its defaults except a usable root key and an unknown GroupInfo extension.
  sound.forger = test::forger_leaf(forger_signer);
  sound.root_key = hpke::generate_key_pair().public_key;
  // Extension type 0x0A0A with 40 bytes is unknown to the joiner and must be skipped, not refused.
  sound.info_extensions = {Extension{0x0A0A, Bytes(40, 1)}};
  Bytes welcome = forge(sound, *kp, forger_signer, group_id);
  EXPECT_TRUE(qel_mls_accept_welcome(joiner, welcome.data(), welcome.size())) << last_error();
  // Epoch 1 is the default epoch of the forged GroupContext, which the joiner adopts.
  EXPECT_EQ(qel_mls_epoch(joiner), 1u);
  qel_mls_destroy(joiner);
}

// A Welcome that breaks one of the cheap checks is refused by it, not by
// the signature per leaf that comes after: here every tree also holds a
// leaf whose signature does not verify, and the refusal names the cheap
// check all the same.
TEST(ForgedWelcome, CheapChecksComeBeforeTheWholeTree) {
  uint32_t joiner = create_session("joiner");
  auto kp = session::decode_key_package(key_package_of(joiner));
  ASSERT_TRUE(kp.ok());
  SignatureKeyPair forger_signer = SignatureKeyPair::generate();
  SignatureKeyPair other_signer = SignatureKeyPair::generate();
  const Bytes group_id(16, 0x47);
  // Wraps a row's `also` step so that leaf 0's signature is broken in every tree. It runs after
  // forge has signed leaf 0, so the damage survives into the Welcome.
  auto with_bad_leaf = [](std::function<void(test::WelcomeForgery&)> change) {
    return [change](test::WelcomeForgery& f) {
      LeafNode forger = *f.tree.leaf(LeafIndex(0));
      // Flipping the low bit of the first signature byte keeps the signature's length but stops it
      // from verifying.
      forger.signature[0] ^= 1;
      f.tree.set_leaf(LeafIndex(0), forger);
      if (change) change(f);
    };
  };
  struct Case {
    const char* name;
    std::function<void(Forgery&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"a GroupInfo signed with another key",
       [&](Forgery& s) { s.also = with_bad_leaf([&](test::WelcomeForgery& f) { f.signer = &other_signer; }); },
       "mls: staged: GroupInfo signature is invalid"},
      {"a GroupInfo signer at a blank leaf",
       [&](Forgery& s) {
         s.also = with_bad_leaf([](test::WelcomeForgery& f) {
           f.tree.add_leaf(test::forger_leaf(SignatureKeyPair::generate()));
           f.signer_leaf = 3;
         });
       },
       "mls: staged: GroupInfo signer is not a member"},
      {"a tree without the joiner's leaf",
       [&](Forgery& s) {
         s.leave_joiner_out = true;
         s.also = with_bad_leaf(nullptr);
       },
       "mls: staged: this member's leaf is not in the tree"},
      {"a path secret that does not give the root's key",
       [&](Forgery& s) {
         s.root_key = hpke::generate_key_pair().public_key;
         s.also = with_bad_leaf([](test::WelcomeForgery& f) { f.path_secret = Bytes(32, 0x77); });
       },
       "mls: staged: path secret: path secret does not match the key at node 1"},
      {"a confirmation tag that does not match",
       [&](Forgery& s) { s.also = with_bad_leaf([](test::WelcomeForgery& f) { f.wrong_confirmation_tag = true; }); },
       "mls: staged: confirmation tag does not match"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failed expectation in the iteration with the row name; the previous
    // test appends the name to each expectation instead.
    SCOPED_TRACE(c.name);
    Forgery s;
    s.forger = test::forger_leaf(forger_signer);
    // `change` sets `s.also` to the wrapped step, which replaces the default empty one.
    c.change(s);
    Bytes welcome = forge(s, *kp, forger_signer, group_id);
    EXPECT_FALSE(qel_mls_accept_welcome(joiner, welcome.data(), welcome.size()));
    EXPECT_EQ(last_error(), c.error);
    EXPECT_EQ(qel_mls_epoch(joiner), 0u);
  }
  // The bad leaf alone is refused, later.
  Forgery bad_leaf;
  bad_leaf.forger = test::forger_leaf(forger_signer);
  bad_leaf.also = with_bad_leaf(nullptr);
  Bytes welcome = forge(bad_leaf, *kp, forger_signer, group_id);
  EXPECT_FALSE(qel_mls_accept_welcome(joiner, welcome.data(), welcome.size()));
  // Leaf 0 is the forger's leaf, the one whose signature was flipped.
  EXPECT_EQ(last_error(), "mls: staged: bad leaf node signature at leaf 0");
  // Frees the joiner session; none of the refused Welcomes moved it past epoch 0.
  qel_mls_destroy(joiner);
}

}  // namespace
}  // namespace quendrel::testing
