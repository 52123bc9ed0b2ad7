// Messages that a dishonest member or an outsider could send: built from the
// same pieces an honest sender uses, but without any of its checks, so a test
// can break one rule at a time and see the receiver refuse it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>
#include <utility>

#include "crypto/crypto.h"
#include "mls/crypto/encrypt_with_label.h"
#include "mls/crypto/suite.h"
#include "mls/framing/content_signing.h"
#include "mls/framing/private_message_protection.h"
#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/messages/group_info.h"
#include "mls/messages/mls_message.h"
#include "mls/messages/welcome.h"
#include "mls/schedule/key_schedule.h"
#include "mls/schedule/psk_secret.h"
#include "mls/schedule/transcript_hash.h"
#include "mls/secret_tree/secret_tree.h"
#include "mls/storage/key_value_store.h"
#include "mls/tls/codec.h"
#include "mls/tree/treekem.h"
#include "support/welcome_seal.h"

namespace quendrel::mls::test {

// Handshake messages in a member's name: signed with its key and encrypted
// under its handshake ratchet, as its own group would send them, with
// whatever content the test gives. The epoch's secrets come from the
// member's store; the impostor ratchets on its own copy, so the member
// itself must not send in this epoch meanwhile.
class Impostor {
 public:
  Impostor(const Group& group, std::shared_ptr<KeyValueStore> store, const SignatureKeyPair& signer)
      : group_(group), signer_(signer) {
    auto secrets = store->get(record_key(record::kEpochSecrets, group.group_id()));
    auto messages = store->get(record_key(record::kMessageSecrets, group.group_id()));
    EXPECT_TRUE(secrets && messages);
    auto s = decode_epoch_secrets(*secrets);
    EXPECT_TRUE(s.ok());
    sender_data_secret_ = std::move(s->sender_data_secret);
    auto t = SecretTree::decode(*messages);
    EXPECT_TRUE(t.ok());
    tree_ = std::move(t).value();
  }

  Bytes send(FramedContent content, std::optional<Bytes> confirmation_tag = std::nullopt) {
    content.group_id = group_.group_id();
    content.epoch = group_.epoch();
    content.sender = SenderMember{group_.own_leaf().value};
    auto ac = sign_content(WireFormat::kPrivateMessage, std::move(content), signer_.private_key.view(),
                           group_.context());
    EXPECT_TRUE(ac.ok());
    ac->auth.confirmation_tag = std::move(confirmation_tag);
    if (ac->content.type() == ContentType::kProposal) last_ref = proposal_ref(*ac).value();
    auto pm = protect_private(*ac, PrivateMessageKeys{tree_, sender_data_secret_.view()});
    EXPECT_TRUE(pm.ok()) << pm.error().message;
    MLSMessage m;
    m.message = std::move(pm).value();
    return tls::serialize(m).value();
  }

  // Moves the impostor's ratchet of this type on by n generations, so that
  // its next message comes from further ahead.
  void skip(RatchetType type, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) EXPECT_TRUE(tree_.next_key(group_.own_leaf(), type).ok());
  }

  // The reference of the last proposal sent, for a commit to name it.
  ProposalRef last_ref;

  Bytes proposal(Proposal p) {
    FramedContent fc;
    fc.content = std::move(p);
    return send(std::move(fc));
  }

  // The receivers' checks of proposals and path come before the confirmation
  // tag, so any tag does for a commit that they must refuse.
  Bytes commit(Commit c) {
    FramedContent fc;
    fc.content = std::move(c);
    return send(std::move(fc), Bytes(kHashSize, 0));
  }

  // A genuine-looking path of the member over `tree` (its current tree, or
  // that tree after the commit's proposals), its leaf first changed by
  // `change` and signed again.
  template <class F>
  UpdatePath path(F&& change, std::optional<GroupTree> tree = std::nullopt) {
    GroupTree t = tree ? std::move(*tree) : group_.tree();
    PathKeys keys(group_.own_leaf());
    GroupContext next = group_.context();
    next.epoch += 1;
    auto created = create_update_path(t, group_.own_leaf(), *group_.tree().leaf(group_.own_leaf()),
                                      signer_.private_key.view(), next, {}, keys);
    EXPECT_TRUE(created.ok()) << created.error().message;
    UpdatePath p = std::move(created->update_path);
    change(p);
    EXPECT_TRUE(sign_leaf_node(p.leaf_node, signer_.private_key.view(), group_.group_id(),
                               group_.own_leaf().value).ok());
    return p;
  }

 private:
  const Group& group_;
  const SignatureKeyPair& signer_;
  SecretTree tree_;
  SecretBytes sender_data_secret_;
};

// A key package signed by `signer` after `change` has had its way with it.
template <class F>
KeyPackage key_package_with(const SignatureKeyPair& signer, F&& change) {
  auto b = build_key_package(signer, Credential::basic(to_bytes("someone")), wall_clock_now());
  EXPECT_TRUE(b.ok());
  KeyPackage kp = std::move(b->key_package);
  change(kp);
  EXPECT_TRUE(sign_leaf_node(kp.leaf_node, signer.private_key.view(), {}, 0).ok());
  EXPECT_TRUE(sign_key_package(kp, signer.private_key.view()).ok());
  return kp;
}

// A Welcome into a group that the forger makes up: the tree, the
// GroupContext and the GroupInfo's extensions are the test's. Its secrets go
// to `joiner`, whose leaf must be in the tree; `signer_leaf` signs the
// GroupInfo with `signer`. Everything else (tree hash, confirmation tag,
// encryption) is done right, so a joiner that refuses it does so for the
// rule the test broke.
struct WelcomeForgery {
  KeyPackage joiner;
  GroupTree tree;
  GroupContext context;
  ExtensionList info_extensions;  // besides the ratchet tree, which comes first
  uint32_t signer_leaf = 0;
  const SignatureKeyPair* signer = nullptr;
  uint16_t version = kProtocolVersion;
  // What a forger might also get wrong: a tree hash of its own choosing, a
  // confirmation tag that does not match, PSKs and a path secret in the
  // group secrets.
  std::optional<Bytes> tree_hash;
  bool wrong_confirmation_tag = false;
  std::vector<PreSharedKeyID> psks;
  std::optional<Bytes> path_secret;

  Bytes build() const {
    GroupContext ctx = context;
    ctx.tree_hash = tree_hash ? *tree_hash : tree.root_hash();
    SecretBytes joiner_secret = crypto::random_secret(kHashSize);
    SecretBytes psk_secret = derive_psk_secret({}).value();
    EpochSecrets secrets = derive_epoch_secrets(joiner_secret.view(), psk_secret.view(), tls::serialize(ctx).value());

    GroupInfo gi;
    gi.group_context = ctx;
    gi.extensions.push_back(Extension{extension_type::kRatchetTree, encode_group_tree(tree).value()});
    for (const auto& e : info_extensions) gi.extensions.push_back(e);
    gi.confirmation_tag = make_confirmation_tag(secrets.confirmation_key.view(), ctx.confirmed_transcript_hash);
    if (wrong_confirmation_tag) gi.confirmation_tag[0] ^= 1;
    gi.signer = signer_leaf;
    EXPECT_TRUE(sign_group_info(gi, signer->private_key.view()).ok());

    GroupSecrets gs;
    gs.joiner_secret = std::move(joiner_secret);
    gs.psks = psks;
    if (path_secret) gs.path_secret = PathSecret{SecretBytes(*path_secret)};
    auto welcome = testing::seal_welcome(joiner, gi, gs, psk_secret.view(), version);
    EXPECT_TRUE(welcome.ok());
    return welcome.ok() ? *welcome : Bytes{};
  }
};

// An external_senders extension whose one sender's identity is as long as
// it takes to bring `context` to `total` encoded bytes: the largest
// GroupContext extension a group accepts, or one byte more.
inline Extension external_senders_filling(GroupContext context, uint64_t total) {
  ExternalSender sender{Bytes(32, 0x5E), Credential::basic({})};
  while (true) {
    context.extensions = {Extension{extension_type::kExternalSenders, tls::serialize(ExternalSenders{sender}).value()}};
    const uint64_t size = encoded_size(context);
    if (size == total) return context.extensions[0];
    // Length prefixes grow as the identity does: close in again.
    sender.credential.identity.resize(sender.credential.identity.size() + total - size);
  }
}

// The forger's own leaf, from a key package of its own: the leaf that
// WelcomeForgery rows change to break one rule. Re-sign it after a change.
inline LeafNode forger_leaf(const SignatureKeyPair& signer) {
  auto b = build_key_package(signer, Credential::basic(to_bytes("forger")), wall_clock_now());
  EXPECT_TRUE(b.ok());
  return b->key_package.leaf_node;
}

}  // namespace quendrel::mls::test
