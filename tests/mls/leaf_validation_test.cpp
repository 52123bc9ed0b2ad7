/*
 * Tests the leaf-node checks: validate_leaf under each origin, policy and set of group
 * requirements, GroupRequirements::of on group context extension lists, check_successor for
 * replacement leaves, check_credential_types over a tree, and the TreeKeys index. Most tests start
 * from a real key package leaf built at the fixed time kNow, change one thing and compare the
 * exact error message, so a change of wording or of check order shows up here. Where a leaf breaks
 * several rules, such as 65,530 copies of one extension, the expected message shows which check
 * runs first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/group/key_package_bundle.h"
#include "mls/group/leaf_validation.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {
namespace {

// A fixed current time, used both to build the key packages and as the policy's now, so lifetime
// checks never depend on the wall clock.
constexpr uint64_t kNow = 1'800'000'000;

// Each call uses a new signer, so leaves from separate calls have different signature keys; the
// bundle around the leaf is dropped.
LeafNode key_package_leaf() {
  auto b = build_key_package(SignatureKeyPair::generate(), Credential::basic(to_bytes("id")), kNow);
  EXPECT_TRUE(b.ok());
  return b->key_package.leaf_node;
}

// The braces given to this helper below list required extensions, proposals and credentials, in
// that order, as the error for each missing one shows.
Extension required_capabilities(RequiredCapabilities rc) {
  return Extension{extension_type::kRequiredCapabilities, tls::serialize(rc).value()};
}

// On a refused list the expectation fails and empty requirements are returned, so the row still
// runs.
GroupRequirements requirements(const ExtensionList& exts) {
  auto r = GroupRequirements::of(exts);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? std::move(r).value() : GroupRequirements{};
}

TEST(LeafValidation, EachRuleRefusesItsLeaf) {
  const uint64_t day = 24 * 3600;
  struct Case {
    const char* name;
    std::function<void(LeafNode&)> tamper;
    LeafOrigin origin;
    ExtensionList context;
    const char* error;  // nullptr: accepted
  };
  // Lifetime rows: the span limit is 7,776,000 seconds, 90 days of 86,400, and a span of exactly
  // that is accepted; coverage of the current time is enforced for key-package leaves but not for
  // leaves of a received tree, as the two expired rows show.
  const Case cases[] = {
      {"a fresh key package", [](LeafNode&) {}, LeafOrigin::kKeyPackage, {}, nullptr},
      {"encryption key of 33 bytes", [](LeafNode& l) { l.encryption_key.push_back(0); }, LeafOrigin::kKeyPackage, {},
       "leaf encryption key has the wrong size"},
      {"small-order encryption key", [](LeafNode& l) { l.encryption_key = Bytes(32, 0); }, LeafOrigin::kTree, {},
       "leaf encryption key is a small-order point"},
      {"signature key of 31 bytes", [](LeafNode& l) { l.signature_key.pop_back(); }, LeafOrigin::kTree, {},
       "leaf signature key has the wrong size"},
      {"no mls10", [](LeafNode& l) { l.capabilities.versions = {2}; }, LeafOrigin::kTree, {},
       "leaf does not support mls10"},
      {"no suite 1", [](LeafNode& l) { l.capabilities.cipher_suites = {2, 3}; }, LeafOrigin::kTree, {},
       "leaf does not support the cipher suite"},
      {"own credential type not listed", [](LeafNode& l) { l.capabilities.credentials = {2}; }, LeafOrigin::kTree, {},
       "leaf does not advertise its own credential type"},
      {"extension not advertised", [](LeafNode& l) { l.extensions = {Extension{0x0A0A, {}}}; }, LeafOrigin::kTree,
       {}, "leaf carries an extension it does not advertise"},
      {"advertised extension", [](LeafNode& l) {
         l.capabilities.extensions = {0x0A0A};
         l.extensions = {Extension{0x0A0A, {}}};
       }, LeafOrigin::kTree, {}, nullptr},
      {"default extension needs no advertising", [](LeafNode& l) { l.extensions = {Extension{1, {}}}; },
       LeafOrigin::kTree, {}, nullptr},
      {"extension twice", [](LeafNode& l) {
         l.capabilities.extensions = {0x0A0A};
         // The duplicates are not adjacent, with type 1 between them, so the check must look
         // beyond neighbouring entries.
         l.extensions = {Extension{0x0A0A, {}}, Extension{1, {}}, Extension{0x0A0A, {1}}};
       }, LeafOrigin::kTree, {}, "leaf lists an extension twice"},
      {"65,530 extensions", [](LeafNode& l) { l.extensions.assign(65530, Extension{1, {}}); }, LeafOrigin::kTree, {},
       "leaf lists more than 256 extensions"},
      {"a capabilities list of 257", [](LeafNode& l) { l.capabilities.proposals.assign(257, 9); }, LeafOrigin::kTree,
       {}, "leaf capabilities list more than 256 entries"},
      {"lifetime [0, 2^64 - 1]", [](LeafNode& l) { l.lifetime = {0, ~uint64_t{0}}; }, LeafOrigin::kTree, {},
       "lifetime longer than 7776000 seconds"},
      {"lifetime of exactly 90 days", [&](LeafNode& l) { l.lifetime = {kNow - day, kNow - day + 90 * day}; },
       LeafOrigin::kKeyPackage, {}, nullptr},
      {"lifetime that ends before it begins", [](LeafNode& l) { l.lifetime = {kNow + 1, kNow - 1}; },
       LeafOrigin::kTree, {}, "lifetime ends before it begins"},
      {"expired key package", [](LeafNode& l) { l.lifetime = {kNow - 20, kNow - 10}; }, LeafOrigin::kKeyPackage, {},
       "lifetime does not cover the current time"},
      {"expired leaf of a received tree", [](LeafNode& l) { l.lifetime = {kNow - 20, kNow - 10}; },
       LeafOrigin::kTree, {}, nullptr},
      {"key-package leaf as an update", [](LeafNode&) {}, LeafOrigin::kUpdate, {}, "update leaf has the wrong source"},
      {"key-package leaf as a path leaf", [](LeafNode&) {}, LeafOrigin::kCommit, {}, "path leaf has the wrong source"},
      {"update leaf as a key package", [](LeafNode& l) { l.source = LeafNodeSource::kUpdate; },
       LeafOrigin::kKeyPackage, {}, "leaf node does not come from a key package"},
      {"required extension missing",
       [](LeafNode&) {}, LeafOrigin::kTree, {required_capabilities({{0x0B0B}, {}, {}})},
       "leaf lacks a required extension"},
      {"required proposal missing", [](LeafNode&) {}, LeafOrigin::kTree,
       {required_capabilities({{}, {0x0C0C}, {}})}, "leaf lacks a required proposal"},
      {"required credential missing", [](LeafNode&) {}, LeafOrigin::kTree, {required_capabilities({{}, {}, {2}})},
       "leaf lacks a required credential"},
      {"default types required need no listing", [](LeafNode&) {}, LeafOrigin::kTree,
       {required_capabilities({{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6, 7}, {1}})}, nullptr},
      {"requirements met", [](LeafNode& l) {
         // Listing credentials as {2, 1} still meets a requirement of {1, 2}, so their order is
         // not compared.
         l.capabilities.extensions = {0x0B0B};
         l.capabilities.proposals = {0x0C0C};
         l.capabilities.credentials = {2, 1};
       }, LeafOrigin::kTree, {required_capabilities({{0x0B0B}, {0x0C0C}, {1, 2}})}, nullptr},
  };
  // Every row starts from a fresh key package leaf, so one row's change never reaches the next; a
  // row that should be refused but is accepted stops the whole test.
  for (const auto& c : cases) {
    LeafNode leaf = key_package_leaf();
    c.tamper(leaf);
    Status s = validate_leaf(leaf, c.origin, requirements(c.context), LeafPolicy{kNow, kMaxLeafLifetime});
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
  }
}

TEST(LeafValidation, ZeroMaximumTakesAnyLifetime) {
  LeafNode leaf = key_package_leaf();
  leaf.lifetime = {0, ~uint64_t{0}};
  // A maximum of 0 switches the span check off, and [0, 2^64 - 1] covers kNow, so the key-package
  // coverage rule passes too.
  EXPECT_TRUE(validate_leaf(leaf, LeafOrigin::kKeyPackage, {}, LeafPolicy{kNow, 0}).ok());
}

// The library's own key packages fit the bound, with room to spare.
TEST(LeafValidation, OwnKeyPackagesFitTheMaximumLifetime) {
  LeafNode leaf = key_package_leaf();
  EXPECT_LE(leaf.lifetime.not_after - leaf.lifetime.not_before, kMaxLeafLifetime);
  EXPECT_TRUE(validate_leaf(leaf, LeafOrigin::kKeyPackage, {}, LeafPolicy{kNow, kMaxLeafLifetime}).ok());
}

TEST(LeafValidation, GroupContextExtensionLists) {
  // 257 copies of one type: the expected error is about the count, not the duplicate, so the count
  // is checked first.
  ExtensionList too_many(257, Extension{extension_type::kRequiredCapabilities, {}});
  struct Case {
    const char* name;
    ExtensionList exts;
    const char* error;
  };
  // 2570 in the messages is 0x0A0A in decimal; the ratchet tree extension is refused here under
  // its type number 2.
  const Case cases[] = {
      {"none", {}, nullptr},
      {"required capabilities and external senders",
       {required_capabilities({}), Extension{extension_type::kExternalSenders, {0}}}, nullptr},
      {"a type twice", {required_capabilities({}), required_capabilities({})},
       "group context extensions list a type twice"},
      {"a type this member does not support", {Extension{0x0A0A, {}}}, "group context extension 2570 is not supported"},
      {"a ratchet tree", {Extension{extension_type::kRatchetTree, {0}}}, "group context extension 2 is not supported"},
      {"257 entries", too_many, "group context lists more than 256 extensions"},
      {"required capabilities that do not decode", {Extension{extension_type::kRequiredCapabilities, {5}}},
       "required capabilities: input ended early"},
      {"a required list of 257",
       {required_capabilities({std::vector<uint16_t>(257, 9), {}, {}})},
       "required capabilities: a list holds more than 256 entries"},
  };
  // Decoding errors from inside the required capabilities extension come back prefixed with
  // "required capabilities: ", as the one-byte payload {5} shows.
  for (const auto& c : cases) {
    auto r = GroupRequirements::of(c.exts);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

// check_successor takes the leaf being replaced first; new keys are allowed, while identity and
// credential type must match.
TEST(LeafValidation, SuccessorKeepsTheIdentity) {
  LeafNode old = key_package_leaf();
  struct Case {
    const char* name;
    std::function<void(LeafNode&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"new keys, same identity", [](LeafNode& l) { l.encryption_key[0] ^= 1; }, nullptr},
      {"another identity", [](LeafNode& l) { l.credential.identity = to_bytes("mallory"); },
       "new leaf changes the member's identity"},
      {"an X.509 credential",
       [](LeafNode& l) { l.credential = Credential::x509({to_bytes("cert")}); },
       "new leaf changes the credential type"},
  };
  for (const auto& c : cases) {
    LeafNode next = old;
    c.change(next);
    Status s = check_successor(old, next);
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message, c.error) << c.name;
    }
  }
  // The two X.509 credentials differ only in their certificate chain; the same chain passes, a
  // different one is refused, with the message left unchecked.
  LeafNode x509 = old;
  x509.credential = Credential::x509({to_bytes("cert")});
  LeafNode other_chain = x509;
  other_chain.credential = Credential::x509({to_bytes("another cert")});
  EXPECT_TRUE(check_successor(x509, x509).ok());
  EXPECT_FALSE(check_successor(x509, other_chain).ok());
}

TEST(LeafValidation, CredentialTypesInUseAreSupportedByEveryMember) {
  GroupTree tree;
  LeafNode basic_only = key_package_leaf();
  LeafNode both = key_package_leaf();
  // basic_only keeps the key package's capabilities, which must leave out type 2 for the failure
  // below; both lists basic (1) and X.509 (2).
  both.capabilities.credentials = {1, 2};
  tree.add_leaf(basic_only);
  tree.add_leaf(both);
  EXPECT_TRUE(check_credential_types(tree).ok());

  LeafNode x509 = key_package_leaf();
  x509.credential = Credential::x509({to_bytes("cert")});
  x509.capabilities.credentials = {2, 1};
  tree.add_leaf(x509);
  Status s = check_credential_types(tree);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "a credential type in use is not supported by every member");
  // Leaf 0 is basic_only, the first added; once it goes, every remaining member lists type 2 and
  // the check passes.
  tree.remove_leaf(LeafIndex(0));
  EXPECT_TRUE(check_credential_types(tree).ok());
}

TEST(LeafValidation, TreeKeysFindEveryKeyOfTheTree) {
  GroupTree tree;
  LeafNode a = key_package_leaf(), b = key_package_leaf(), c = key_package_leaf();
  tree.add_leaf(a);
  tree.add_leaf(b);
  // TreeKeys indexes the keys present at construction; c is never added to the tree, only to the
  // index through add.
  TreeKeys keys(tree);
  EXPECT_TRUE(keys.has_encryption_key(a.encryption_key));
  EXPECT_TRUE(keys.has_signature_key(b.signature_key));
  // Encryption and signature keys are indexed apart: a's signature key is not found as an
  // encryption key.
  EXPECT_FALSE(keys.has_encryption_key(a.signature_key));
  EXPECT_FALSE(keys.has_encryption_key(c.encryption_key));
  keys.add(c);
  EXPECT_TRUE(keys.has_encryption_key(c.encryption_key));
  EXPECT_TRUE(keys.has_signature_key(c.signature_key));
  EXPECT_FALSE(keys.has_encryption_key(Bytes(33, 1)));
}

// A leaf of the largest lists allowed, each duplicate check running once:
// thousands of times faster than comparing every pair would be, so this
// stays quick under the sanitizers too.
TEST(LeafValidation, ListsAtTheirBoundAreChecked) {
  LeafNode leaf = key_package_leaf();
  leaf.capabilities.extensions.clear();
  leaf.extensions.clear();
  // Types from 0x1000 upward, each advertised and each carried once, fill the list to its bound
  // and must be accepted.
  for (uint16_t t = 0; t < kMaxExtensionsPerList; ++t) {
    leaf.capabilities.extensions.push_back(static_cast<uint16_t>(0x1000 + t));
    leaf.extensions.push_back(Extension{static_cast<uint16_t>(0x1000 + t), {}});
  }
  EXPECT_TRUE(validate_leaf(leaf, LeafOrigin::kTree, {}, LeafPolicy{kNow, kMaxLeafLifetime}).ok());
  // Giving the last entry the first entry's type puts the duplicate at opposite ends of a full
  // list.
  leaf.extensions.back().type = 0x1000;
  EXPECT_EQ(validate_leaf(leaf, LeafOrigin::kTree, {}, LeafPolicy{kNow, kMaxLeafLifetime}).error().message,
            "leaf lists an extension twice");
}

}  // namespace
}  // namespace quendrel::mls
