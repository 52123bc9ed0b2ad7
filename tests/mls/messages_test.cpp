// Every entry of the official messages vectors decodes and re-encodes to
// the same bytes; structures built here survive the trip back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "crypto/crypto.h"
#include "mls/crypto/hpke.h"
#include "common/byte_writer.h"
#include "mls/limits.h"
#include "mls/messages/commit.h"
#include "mls/messages/mls_message.h"
#include "mls/messages/proposal.h"
#include "mls/messages/ratchet_tree.h"
#include "mls/messages/welcome.h"
#include "mls/tls/codec.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using testing::hex;

// Decodes a T and encodes it again; a decode error passes straight to the caller through
// QTRY_ASSIGN. Re-encoding is taken to succeed for anything that decoded. The caller compares the
// output with the input, so a field that is dropped or rewritten on the way shows up as a byte
// mismatch.
template <class T>
Result<Bytes> round_trip(ByteView in) {
  QTRY_ASSIGN(T v, tls::deserialize<T>(in));
  return tls::serialize(v).value();
}

// An MLSMessage of one wire format.
template <WireFormat kFormat>
Result<Bytes> message_trip(ByteView in) {
  // The wire format check makes an entry stored under the wrong key fail, even when it would
  // otherwise decode and re-encode to the same bytes.
  QTRY_ASSIGN(MLSMessage v, tls::deserialize<MLSMessage>(in));
  if (v.wire_format() != kFormat) return make_error("unexpected wire format");
  return tls::serialize(v).value();
}

// A PublicMessage carrying one content type.
template <ContentType kType>
Result<Bytes> public_trip(ByteView in) {
  QTRY_ASSIGN(MLSMessage v, tls::deserialize<MLSMessage>(in));
  // std::get_if yields null when the message holds another alternative, so a Welcome or
  // PrivateMessage fails here just as a PublicMessage of the wrong content type does.
  const auto* pm = std::get_if<PublicMessage>(&v.message);
  if (!pm || pm->content.type() != kType) return make_error("unexpected content");
  return tls::serialize(v).value();
}

// Pairs a key of the vector JSON with the trip for that key. std::function lets the different
// template instantiations share one array.
struct Field {
  const char* key;
  std::function<Result<Bytes>(ByteView)> trip;
};

// Proposals appear as their bodies, without the proposal type.
const Field kFields[] = {
    {"mls_welcome", message_trip<WireFormat::kWelcome>},
    {"mls_group_info", message_trip<WireFormat::kGroupInfo>},
    {"mls_key_package", message_trip<WireFormat::kKeyPackage>},
    {"ratchet_tree", round_trip<RatchetTree>},
    {"group_secrets", round_trip<GroupSecrets>},
    {"add_proposal", round_trip<Add>},
    {"update_proposal", round_trip<Update>},
    {"remove_proposal", round_trip<Remove>},
    {"pre_shared_key_proposal", round_trip<PreSharedKey>},
    {"re_init_proposal", round_trip<ReInit>},
    {"external_init_proposal", round_trip<ExternalInit>},
    {"group_context_extensions_proposal", round_trip<GroupContextExtensions>},
    {"commit", round_trip<Commit>},
    {"public_message_application", public_trip<ContentType::kApplication>},
    {"public_message_proposal", public_trip<ContentType::kProposal>},
    {"public_message_commit", public_trip<ContentType::kCommit>},
    {"private_message", message_trip<WireFormat::kPrivateMessage>},
};

// Each vector entry must hold every key in kFields, and each value must come back byte for byte.
TEST(MlsMessagesVectors, EveryEntryRoundTrips) {
  auto cases = nlohmann::json::parse(testing::read_testdata("mls/messages.json"));
  // Without this check, an empty array would pass the test without checking anything.
  ASSERT_FALSE(cases.empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const auto& f : kFields) {
      // The trace names the entry index and the key, so a failure points at one hex string.
      SCOPED_TRACE(std::to_string(i) + " " + f.key);
      ASSERT_TRUE(cases[i].contains(f.key));
      Bytes in = hex(cases[i][f.key]);
      auto out = f.trip(in);
      // The decode error text is printed, so a refusal shows which rule failed.
      ASSERT_TRUE(out.ok()) << out.error().message;
      EXPECT_EQ(*out, in);
    }
  }
}

// Signatures over the to-be-signed forms, checked against signed vectors of
// other implementations: the key package of the Welcome vectors (whose
// KeyPackageRef must name it in the Welcome) and every leaf of the
// tree-validation trees (signed with their group binding).
TEST(MlsMessagesVectors, SignaturesOfVectorsVerify) {
  auto welcomes = nlohmann::json::parse(testing::read_testdata("mls/welcome.json"));
  for (const auto& c : welcomes) {
    // Only entries of cipher suite 1 are checked; the others are skipped.
    if (c["cipher_suite"] != 1) continue;
    auto kp_msg = tls::deserialize<MLSMessage>(hex(c["key_package"]));
    ASSERT_TRUE(kp_msg.ok());
    // std::get throws if the message is not a KeyPackage, and the test then fails.
    const auto& kp = std::get<KeyPackage>(kp_msg->message);
    EXPECT_TRUE(verify_key_package(kp));
    // A key package leaf is not bound to a group or index, so the empty group id and index 0 only
    // fill the parameters.
    EXPECT_TRUE(verify_leaf_node(kp.leaf_node, {}, 0));
    auto welcome_msg = tls::deserialize<MLSMessage>(hex(c["welcome"]));
    ASSERT_TRUE(welcome_msg.ok());
    const auto& welcome = std::get<Welcome>(welcome_msg->message);
    ASSERT_EQ(welcome.secrets.size(), 1u);
    // The Welcome's single entry must name this key package by its computed reference.
    EXPECT_EQ(welcome.secrets[0].new_member, key_package_ref(kp).value());
  }

  auto trees = nlohmann::json::parse(testing::read_testdata("mls/tree-validation.json"));
  size_t leaves = 0;
  for (const auto& c : trees) {
    // As with the Welcome vectors, only suite 1 trees are checked.
    if (c["cipher_suite"] != 1) continue;
    auto tree = tls::deserialize<RatchetTree>(hex(c["tree"]));
    ASSERT_TRUE(tree.ok());
    Bytes group_id = hex(c["group_id"]);
    // Leaves sit at the even positions of the array form of the tree, and leaf index is position /
    // 2. For example, node 4 is leaf 2.
    for (size_t i = 0; i < tree->size(); i += 2) {
      const auto& node = (*tree)[i];
      // Blank nodes have nothing to verify. Any non-blank even node must be a leaf.
      if (!node) continue;
      ASSERT_NE(node->leaf(), nullptr);
      uint32_t index = static_cast<uint32_t>(i / 2);
      // Each leaf is verified with the entry's group id and its own leaf index.
      EXPECT_TRUE(verify_leaf_node(*node->leaf(), group_id, index)) << "leaf " << index;
      ++leaves;
    }
  }
  // Guards against the loop skipping every entry and passing with nothing checked.
  EXPECT_GT(leaves, 0u);
}

// A small but complete key package of our own making.
struct Member {
  // Each Member gets fresh keys. Members are initialised in declaration order, so sig_priv exists
  // before sig_pub is derived from it; moving sig_pub above sig_priv would derive it from an empty
  // key.
  SecretBytes sig_priv = crypto::ed25519_generate();
  Bytes sig_pub = *crypto::ed25519_public(sig_priv.view());
  hpke::KeyPair enc = hpke::generate_key_pair();
  hpke::KeyPair init = hpke::generate_key_pair();

  // Builds an unsigned leaf for the given source. Callers sign it themselves, except key_package,
  // which signs its own leaf.
  LeafNode leaf(LeafNodeSource source) const {
    LeafNode l;
    l.encryption_key = enc.public_key;
    l.signature_key = sig_pub;
    l.credential = Credential::basic(to_bytes("alice"));
    l.capabilities.versions = {1};
    l.capabilities.cipher_suites = {1, 2, 3, 0x4D};
    l.source = source;
    // Only key package leaves get a lifetime, and only commit leaves get a parent hash. Other
    // sources leave these fields unset.
    if (source == LeafNodeSource::kKeyPackage) l.lifetime = {100, 200};
    if (source == LeafNodeSource::kCommit) l.parent_hash = Bytes(32, 0x5A);
    return l;
  }

  // Two signatures are made, in order. The leaf is signed first, then the package, so the package
  // is signed with its leaf signature already in place.
  KeyPackage key_package() const {
    KeyPackage kp;
    kp.cipher_suite = 1;
    kp.init_key = init.public_key;
    kp.leaf_node = leaf(LeafNodeSource::kKeyPackage);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(sign_leaf_node(kp.leaf_node, sig_priv.view(), {}, 0).ok());
    EXPECT_TRUE(sign_key_package(kp, sig_priv.view()).ok());
    return kp;
  }
};

TEST(MlsMessageSignatures, LeafNodeBindsGroupAndIndexOnlyOutsideKeyPackages) {
  Member m;
  Bytes group = to_bytes("group-1");
  // Update and commit leaves are signed with a group id and leaf index, which verification must
  // match.
  for (auto source : {LeafNodeSource::kUpdate, LeafNodeSource::kCommit}) {
    LeafNode l = m.leaf(source);
    ASSERT_TRUE(sign_leaf_node(l, m.sig_priv.view(), group, 3).ok());
    EXPECT_TRUE(verify_leaf_node(l, group, 3));
    EXPECT_FALSE(verify_leaf_node(l, group, 4));
    EXPECT_FALSE(verify_leaf_node(l, to_bytes("group-2"), 3));
    // Every field is covered: a changed capability breaks the signature.
    LeafNode changed = l;
    // Dropping the last cipher suite changes only the capabilities. Verification still fails, so
    // they are inside the signed data.
    changed.capabilities.cipher_suites.pop_back();
    EXPECT_FALSE(verify_leaf_node(changed, group, 3));
  }
  KeyPackage kp = m.key_package();
  // Group 7 was never used when signing. The key package leaf still verifies, so its signature
  // ignores group and index.
  EXPECT_TRUE(verify_leaf_node(kp.leaf_node, group, 7));
  EXPECT_TRUE(verify_key_package(kp));
  KeyPackage other_init = kp;
  // Putting the encryption key where the init key goes breaks the package signature, so the init
  // key is covered by it.
  other_init.init_key = m.enc.public_key;
  EXPECT_FALSE(verify_key_package(other_init));
}

TEST(MlsMessageSignatures, GroupInfoAndFramedContent) {
  Member m;
  GroupInfo gi;
  gi.group_context.cipher_suite = 1;
  gi.group_context.group_id = to_bytes("g");
  gi.group_context.epoch = 9;
  gi.confirmation_tag = Bytes(32, 1);
  // The signer index is part of the signed GroupInfo, as the moved copy below shows.
  gi.signer = 2;
  ASSERT_TRUE(sign_group_info(gi, m.sig_priv.view()).ok());
  EXPECT_TRUE(verify_group_info(gi, m.sig_pub));
  GroupInfo moved = gi;
  moved.signer = 3;
  EXPECT_FALSE(verify_group_info(moved, m.sig_pub));

  FramedContent fc;
  fc.group_id = to_bytes("g");
  fc.epoch = 9;
  fc.sender = SenderMember{2};
  fc.content = ApplicationData{to_bytes("hi")};
  // A member sender signs with the group context passed by pointer.
  auto sig = sign_framed_content(m.sig_priv.view(), WireFormat::kPrivateMessage, fc, &gi.group_context);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(verify_framed_content(m.sig_pub, WireFormat::kPrivateMessage, fc, &gi.group_context, *sig));
  // The wire format and the group context are bound into the signature.
  EXPECT_FALSE(verify_framed_content(m.sig_pub, WireFormat::kPublicMessage, fc, &gi.group_context, *sig));
  GroupContext later = gi.group_context;
  later.epoch = 10;
  // Changing only the epoch of the context breaks verification.
  EXPECT_FALSE(verify_framed_content(m.sig_pub, WireFormat::kPrivateMessage, fc, &later, *sig));
  // An external sender signs without a group context.
  fc.sender = SenderExternal{0};
  // With nullptr for the context, the signature also verifies against the later context below, so
  // the context is not used for an external sender.
  auto ext = sign_framed_content(m.sig_priv.view(), WireFormat::kPublicMessage, fc, nullptr);
  ASSERT_TRUE(ext.ok());
  EXPECT_TRUE(verify_framed_content(m.sig_pub, WireFormat::kPublicMessage, fc, &later, *ext));
}

// Built structures of every wire format survive encode and decode.
TEST(MlsMessageRoundTrip, EveryWireFormat) {
  Member m;
  // The key package is reused below in a proposal, a Welcome reference and a tree extension.
  KeyPackage kp = m.key_package();

  PublicMessage pub;
  pub.content.group_id = to_bytes("g");
  pub.content.epoch = 1;
  pub.content.sender = SenderMember{0};
  Commit commit;
  // The three proposal forms: an Add by value, a reference built from 32 bytes, and a Remove by
  // value.
  commit.proposals.push_back(ProposalOrRef{Proposal{Add{kp}}});
  commit.proposals.push_back(ProposalOrRef{*ProposalRef::from(Bytes(32, 3))});
  commit.proposals.push_back(ProposalOrRef{Proposal{Remove{5}}});
  UpdatePath path;
  path.leaf_node = m.leaf(LeafNodeSource::kCommit);
  // One path node: a 32-byte encryption key and one ciphertext made of a 32-byte KEM output and a
  // 48-byte sealed secret.
  path.nodes.push_back(UpdatePathNode{Bytes(32, 4), {HPKECiphertext{Bytes(32, 5), Bytes(48, 6)}}});
  commit.path = path;
  pub.content.content = commit;
  // The tags and signature are fixed filler. Nothing here verifies them; only the encoding is
  // tested.
  pub.auth.signature = Bytes(64, 7);
  pub.auth.confirmation_tag = Bytes(32, 8);
  pub.membership_tag = Bytes(32, 9);

  PrivateMessage priv;
  priv.group_id = to_bytes("g");
  priv.epoch = 2;
  priv.content_type = ContentType::kProposal;
  priv.encrypted_sender_data = Bytes(28, 1);
  priv.ciphertext = Bytes(100, 2);

  Welcome welcome;
  welcome.cipher_suite = 1;
  // The Welcome entry holds the key package's reference and a ciphertext with filler bytes.
  welcome.secrets.push_back(EncryptedGroupSecrets{key_package_ref(kp).value(), {Bytes(32, 1), Bytes(70, 2)}});
  welcome.encrypted_group_info = Bytes(300, 3);

  GroupInfo gi;
  gi.group_context.group_id = to_bytes("g");
  // The ratchet tree extension carries an encoded tree of one leaf and one blank node.
  gi.extensions.push_back(Extension{extension_type::kRatchetTree, tls::serialize(RatchetTree{
                                                                     Node{kp.leaf_node}, std::nullopt}).value()});

  // Each message is built with version 1 and one of the five wire formats.
  const MLSMessage messages[] = {
      {1, pub}, {1, priv}, {1, welcome}, {1, gi}, {1, kp},
  };
  for (const auto& msg : messages) {
    SCOPED_TRACE(static_cast<int>(msg.wire_format()));
    Bytes wire = tls::serialize(msg).value();
    auto back = tls::deserialize<MLSMessage>(wire);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // Compares the decoded structure with the original, not the bytes, so every field must survive
    // the round trip.
    EXPECT_EQ(*back, msg);
  }
}

// One refusal case: a label, a decoder, raw input, and the exact error text expected.
struct BadInput {
  const char* name;
  std::function<Status(ByteView)> decode;
  Bytes input;
  std::string_view error;
};

// Keeps only the Status, so decoders of different types fit one std::function signature.
template <class T>
Status decode_all(ByteView in) {
  auto r = tls::deserialize<T>(in);
  if (!r.ok()) return std::move(r).error();
  return {};
}

// A leaf node's fields up to its source: empty keys, basic credential with an
// empty identity, five empty capability lists.
const Bytes kLeafHead = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Takes head by value, so the shared kLeafHead is copied and never changed.
Bytes with(Bytes head, std::initializer_list<uint8_t> tail) {
  head.insert(head.end(), tail);
  return head;
}

TEST(MlsMessageDecoding, RefusalsNameWhatFailed) {
  // Inputs are built by hand. For example, the content type 4 case reads an empty group id, an
  // 8-byte epoch of 1, member sender type 1 with a 4-byte leaf index of 0, and empty authenticated
  // data. Only then does it reach the undefined content type byte. The update leaf case stops
  // right after its source byte, where extensions are still due.
  const BadInput cases[] = {
      {"wire format 0", decode_all<MLSMessage>, {0x00, 0x01, 0x00, 0x00}, tls::kUndefinedEnum},
      {"wire format 6", decode_all<MLSMessage>, {0x00, 0x01, 0x00, 0x06}, tls::kUndefinedEnum},
      {"credential type 3", decode_all<Credential>, {0x00, 0x03, 0x00}, tls::kUndefinedEnum},
      {"leaf source 0", decode_all<LeafNode>, with(kLeafHead, {0x00}), tls::kUndefinedEnum},
      {"leaf source 4", decode_all<LeafNode>, with(kLeafHead, {0x04}), tls::kUndefinedEnum},
      {"update leaf without extensions", decode_all<LeafNode>, with(kLeafHead, {0x02}), tls::kEndedEarly},
      {"proposal type 8", decode_all<Proposal>, {0x00, 0x08, 0x00}, tls::kUndefinedEnum},
      {"proposal type 0", decode_all<Proposal>, {0x00, 0x00, 0x00}, tls::kUndefinedEnum},
      {"proposal-or-ref 3", decode_all<ProposalOrRef>, {0x03, 0x00}, tls::kUndefinedEnum},
      {"sender type 5", decode_all<Sender>, {0x05}, tls::kUndefinedEnum},
      {"node type 3", decode_all<Node>, {0x03}, tls::kUndefinedEnum},
      {"psk type 3", decode_all<PreSharedKeyID>, {0x03, 0x00}, tls::kUndefinedEnum},
      {"resumption usage 4", decode_all<PreSharedKeyID>, {0x02, 0x04, 0x00}, tls::kUndefinedEnum},
      {"content type 4", decode_all<FramedContent>,
       {0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0, 0, 0, 0, 0x00, 0x04}, tls::kUndefinedEnum},
      {"tree presence byte 2", decode_all<RatchetTree>, {0x01, 0x02}, tls::kBadOptional},
      {"commit path presence 2", decode_all<Commit>, {0x00, 0x02}, tls::kBadOptional},
      {"remove with a byte left", decode_all<Remove>, {0, 0, 0, 1, 0}, tls::kLeftOver},
      {"non-minimal vector length", decode_all<ExternalInit>, {0x40, 0x01, 0xAA}, tls::kBadVectorLength},
      {"element cut inside vector", decode_all<Capabilities>, {0x01, 0x00, 0, 0, 0, 0}, tls::kEndedEarly},
  };
  // The error text must match exactly, so each case shows which rule fired and not just that
  // decoding failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.decode(c.input);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.error);
  }
}

// `n` copies of `element` as the body of one vector.
Bytes repeated(size_t n, const Bytes& element) {
  // write_vector writes the length prefix for whatever the lambda writes as the body.
  ByteWriter w;
  tls::write_vector(w, [&] {
    for (size_t i = 0; i < n; ++i) w.bytes(element);
  });
  return w.take();
}

TEST(MlsMessageDecoding, ListsAreBoundedWhileDecoding) {
  // A proposal-or-ref of type 2, a reference, whose length byte 0x20 announces 32 bytes; resize
  // then fills those 32 bytes with 7.
  Bytes ref = with(Bytes{0x02, 0x20}, {});
  ref.resize(2 + 32, 7);
  // A by-value entry (type 1) holding proposal type 3 with leaf index 1, the same body as "remove
  // with a byte left" but without the extra byte.
  const Bytes remove = {0x01, 0x00, 0x03, 0, 0, 0, 1};
  // An update leaf followed by empty extensions and an empty signature.
  const Bytes update_leaf = with(kLeafHead, {0x02, 0x00, 0x00});
  // A KEM output and a sealed path secret of the suite's sizes.
  Bytes ciphertext = concat({Bytes{0x20}, Bytes(32, 1), Bytes{0x30}, Bytes(48, 2)});
  // A single zero byte marks the commit's path as absent.
  const Bytes no_path = {0x00};
  auto path_of = [&](const Bytes& nodes) { return concat({update_leaf, nodes}); };
  // Each over-limit list is one entry past its bound. The short reference and empty ciphertext
  // cases show that element sizes are checked too. The cut ciphertext's inner length claims one
  // byte more than its element holds, so it reads as ended early.
  const BadInput cases[] = {
      {"commit of 5121 references", decode_all<Commit>, concat({repeated(kMaxProposalsPerCommit + 1, ref), no_path}),
       kTooManyProposals},
      {"commit of 1025 removes by value", decode_all<Commit>,
       concat({repeated(kMaxProposalsByValue + 1, remove), no_path}), kTooManyProposalsByValue},
      {"reference of 5 bytes", decode_all<Commit>, concat({repeated(1, {0x02, 0x05, 1, 2, 3, 4, 5}), no_path}),
       "proposal reference of the wrong length"},
      {"Welcome of 5121 entries", decode_all<Welcome>,
       concat({Bytes{0x00, 0x01}, repeated(kMaxProposalsPerCommit + 1, {0x00, 0x00, 0x00}), Bytes{0x00}}),
       kTooManyWelcomeEntries},
      {"group secrets of 5121 PSKs", decode_all<GroupSecrets>,
       concat({Bytes{0x00, 0x00}, repeated(kMaxProposalsPerCommit + 1, {0x01, 0x00, 0x00})}), kTooManyPsks},
      {"update path of 16 nodes", decode_all<UpdatePath>, path_of(repeated(kMaxTreeDepth + 1, {0x00, 0x00})),
       kPathTooLong},
      {"path node of 32769 ciphertexts", decode_all<UpdatePathNode>,
       concat({Bytes{0x00}, repeated(kMaxGroupSize + 1, ciphertext)}), kTooManyPathCiphertexts},
      {"path node of an empty ciphertext", decode_all<UpdatePathNode>,
       concat({Bytes{0x00}, repeated(1, {0x00, 0x00})}), "path secret ciphertext of the wrong size"},
      {"path node of a ciphertext one byte short", decode_all<UpdatePathNode>,
       concat({Bytes{0x00}, repeated(1, Bytes(ciphertext.begin(), ciphertext.end() - 1))}), tls::kEndedEarly},
      {"certificate cut short", decode_all<Credential>, {0x00, 0x02, 0x02, 0x05, 0x00}, tls::kEndedEarly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.decode(c.input);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.error);
  }
  // At the bounds the lists decode.
  ByteWriter w;
  tls::write_vector(w, [&] {
    // References fill the gap between the by-value limit and the total, and removes fill the
    // by-value limit. The commit then sits exactly at both bounds and must still decode.
    for (size_t i = 0; i < kMaxProposalsPerCommit - kMaxProposalsByValue; ++i) w.bytes(ref);
    for (size_t i = 0; i < kMaxProposalsByValue; ++i) w.bytes(remove);
  });
  w.bytes(no_path);
  auto full = tls::deserialize<Commit>(w.data());
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(full->proposals.size(), kMaxProposalsPerCommit);
  // Exactly kMaxTreeDepth path nodes and kMaxGroupSize ciphertexts are accepted.
  EXPECT_TRUE(decode_all<UpdatePath>(path_of(repeated(kMaxTreeDepth, {0x00, 0x00}))).ok());
  EXPECT_TRUE(decode_all<UpdatePathNode>(concat({Bytes{0x00}, repeated(kMaxGroupSize, ciphertext)})).ok());
  // Certificates travel as they came.
  const Bytes x509 = {0x00, 0x02, 0x05, 0x02, 0xAA, 0xBB, 0x01, 0xCC};
  auto cred = tls::deserialize<Credential>(x509);
  ASSERT_TRUE(cred.ok()) << cred.error().message;
  EXPECT_EQ(tls::serialize(*cred).value(), x509);
}

// Extension lists and capability lists are refused while they are read, once
// they pass 256 entries, with a text that names whose list it is; at 256
// they decode.
TEST(MlsMessageDecoding, ExtensionAndCapabilityListsAreBoundedWhileDecoding) {
  // Extension types start at 0x100 and go up by one per entry.
  auto extensions = [](size_t n) {
    ExtensionList list(n);
    for (size_t i = 0; i < n; ++i) list[i].type = static_cast<uint16_t>(0x100 + i);
    return list;
  };
  auto types = [](size_t n) { return std::vector<uint16_t>(n, 0x0A0A); };
  Member m;
  struct Case {
    std::string name;
    std::function<Status(size_t)> decode_of;  // decodes the structure with a list of n entries
    std::string_view error;
  };
  std::vector<Case> cases = {
      {"leaf extensions",
       [&](size_t n) {
         // The lists are encoded unsigned or with stale signatures; decoding does not check
         // signatures, only the list sizes.
         LeafNode l = m.leaf(LeafNodeSource::kUpdate);
         l.extensions = extensions(n);
         return decode_all<LeafNode>(tls::serialize(l).value());
       },
       kTooManyLeafExtensions},
      {"key package extensions",
       [&](size_t n) {
         KeyPackage kp = m.key_package();
         kp.extensions = extensions(n);
         // The key package is decoded through MLSMessage, so the limit applies inside a framed
         // message too.
         return decode_all<MLSMessage>(tls::serialize(MLSMessage{1, kp}).value());
       },
       kTooManyKeyPackageExtensions},
      {"GroupInfo extensions",
       [&](size_t n) {
         GroupInfo gi;
         gi.extensions = extensions(n);
         return decode_all<GroupInfo>(tls::serialize(gi).value());
       },
       kTooManyGroupInfoExtensions},
      {"GroupContext extensions",
       [&](size_t n) {
         GroupContext gc;
         gc.extensions = extensions(n);
         return decode_all<GroupContext>(tls::serialize(gc).value());
       },
       kTooManyContextExtensions},
      {"GroupContextExtensions proposal",
       [&](size_t n) { return decode_all<Proposal>(tls::serialize(Proposal{GroupContextExtensions{extensions(n)}}).value()); },
       kTooManyContextExtensions},
      {"ReInit proposal",
       [&](size_t n) {
         ReInit r;
         r.extensions = extensions(n);
         return decode_all<Proposal>(tls::serialize(Proposal{r}).value());
       },
       kTooManyContextExtensions},
  };
  const char* capability_lists[] = {"versions", "cipher suites", "extensions", "proposals", "credentials"};
  // One case per capability list, each filling only that list and leaving the others empty.
  for (size_t list = 0; list < 5; ++list) {
    cases.push_back({std::string("capabilities: ") + capability_lists[list],
                     [&, list](size_t n) {
                       Capabilities c;
                       std::vector<uint16_t>* lists[] = {&c.versions, &c.cipher_suites, &c.extensions, &c.proposals,
                                                         &c.credentials};
                       *lists[list] = types(n);
                       return decode_all<Capabilities>(tls::serialize(c).value());
                     },
                     kTooManyCapabilityEntries});
  }
  const char* required_lists[] = {"extension types", "proposal types", "credential types"};
  for (size_t list = 0; list < 3; ++list) {
    cases.push_back({std::string("required capabilities: ") + required_lists[list],
                     [&, list](size_t n) {
                       RequiredCapabilities rc;
                       std::vector<uint16_t>* lists[] = {&rc.extension_types, &rc.proposal_types,
                                                         &rc.credential_types};
                       *lists[list] = types(n);
                       return decode_all<RequiredCapabilities>(tls::serialize(rc).value());
                     },
                     kTooManyRequiredCapabilities});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 256 entries must decode. Both 257 and 65530 must fail with the same text, so the limit holds
    // whether the list is one entry over or far over.
    Status at_bound = c.decode_of(256);
    EXPECT_TRUE(at_bound.ok()) << at_bound.error().message;
    for (size_t n : {257u, 65530u}) {
      Status over = c.decode_of(n);
      ASSERT_FALSE(over.ok()) << n;
      EXPECT_EQ(over.error().message, c.error) << n;
    }
  }
}

// A tree a group takes in has keys and signatures of the suite's sizes,
// refused as the tree is read; the plain decoder reads other suites' trees
// (the official vectors have them).
TEST(MlsMessageDecoding, SuiteTreesHaveTheSuitesSizes) {
  Member m;
  LeafNode leaf = m.leaf(LeafNodeSource::kUpdate);
  // A 64-byte signature and the 32-byte parent key below are the sizes the suite decoder accepts,
  // as the unchanged first case shows.
  leaf.signature = Bytes(64, 1);
  const ParentNode parent{Bytes(32, 2), {}, {}};
  struct Case {
    const char* name;
    std::function<void(LeafNode&, ParentNode&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"the suite's sizes", [](LeafNode&, ParentNode&) {}, nullptr},
      {"a 65-byte encryption key", [](LeafNode& l, ParentNode&) { l.encryption_key.resize(65); },
       "leaf 1: leaf encryption key has the wrong size"},
      {"an empty signature key", [](LeafNode& l, ParentNode&) { l.signature_key.clear(); },
       "leaf 1: leaf signature key has the wrong size"},
      {"a 63-byte signature", [](LeafNode& l, ParentNode&) { l.signature.pop_back(); },
       "leaf 1: leaf signature has the wrong size"},
      {"an empty parent key", [](LeafNode&, ParentNode& p) { p.encryption_key.clear(); },
       "node 1: parent encryption key has the wrong size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeafNode l = leaf;
    ParentNode p = parent;
    c.change(l, p);
    // Node 0 is the untouched leaf, node 1 the parent, and node 2 the changed leaf, which is leaf
    // index 1. That is why the errors name "leaf 1" and "node 1".
    Bytes wire = tls::serialize(RatchetTree{Node{leaf}, Node{p}, Node{l}}).value();
    // The plain decoder accepts every case, since it does not check sizes.
    EXPECT_TRUE(decode_all<RatchetTree>(wire).ok());
    auto suite = deserialize_suite_tree(wire);
    if (!c.error) {
      EXPECT_TRUE(suite.ok()) << suite.error().message;
    } else {
      ASSERT_FALSE(suite.ok());
      EXPECT_EQ(suite.error().message, c.error);
    }
  }
}

// Every proper prefix of a valid message is refused as ended early, and one
// extra byte as left over.
TEST(MlsMessageDecoding, TruncatedAndExtendedMessages) {
  Member m;
  Bytes wire = tls::serialize(MLSMessage{1, m.key_package()}).value();
  // Every prefix is tried, from the empty input up to one byte short, and all must report ended
  // early.
  for (size_t n = 0; n < wire.size(); ++n) {
    auto r = tls::deserialize<MLSMessage>(ByteView(wire).first(n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().message, tls::kEndedEarly) << n;
  }
  // A single trailing zero byte must be reported as left over.
  wire.push_back(0);
  auto r = tls::deserialize<MLSMessage>(wire);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, tls::kLeftOver);
}

TEST(MlsPrivateContent, PaddingMustBeZero) {
  Content content = Proposal{Remove{4}};
  // A proposal has no confirmation tag, so the auth data holds only the signature.
  FramedContentAuthData auth{Bytes(64, 1), std::nullopt};
  for (size_t padding : {0u, 1u, 100u}) {
    Bytes pt = encode_private_content(content, auth, padding).value();
    Content got;
    FramedContentAuthData got_auth;
    ASSERT_TRUE(decode_private_content(pt, ContentType::kProposal, got, got_auth).ok()) << padding;
    EXPECT_EQ(got, content);
    EXPECT_EQ(got_auth, auth);
    // With no padding there is no padding byte to corrupt.
    if (padding == 0) continue;
    // The last byte of a padded plaintext is padding, and setting it to 1 must be refused with its
    // own message.
    pt.back() = 1;
    Status s = decode_private_content(pt, ContentType::kProposal, got, got_auth);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "non-zero padding");
  }
  // A commit carries its confirmation tag inside the encrypted content.
  Content commit = Commit{};
  // For a commit, the auth data also holds a 32-byte confirmation tag.
  FramedContentAuthData commit_auth{Bytes(64, 1), Bytes(32, 2)};
  Bytes pt = encode_private_content(commit, commit_auth, 0).value();
  Content got;
  FramedContentAuthData got_auth;
  ASSERT_TRUE(decode_private_content(pt, ContentType::kCommit, got, got_auth).ok());
  EXPECT_EQ(got_auth, commit_auth);
  // With zero padding, dropping the final byte must make decoding the commit fail.
  pt.pop_back();
  EXPECT_FALSE(decode_private_content(pt, ContentType::kCommit, got, got_auth).ok());
}

}  // namespace
}  // namespace quendrel::mls
