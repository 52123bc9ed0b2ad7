#include "mls/group/welcome_join.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "crypto/crypto.h"
#include "mls/crypto/encrypt_with_label.h"
#include "mls/crypto/suite.h"
#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/group/leaf_validation.h"
#include "mls/limits.h"
#include "mls/schedule/key_schedule.h"
#include "mls/schedule/psk_secret.h"
#include "mls/schedule/transcript_hash.h"
#include "mls/tls/codec.h"
#include "mls/tree/tree_validation.h"
#include "mls/tree/treekem.h"

namespace quendrel::mls {

Result<OpenedWelcome> open_welcome(const Welcome& welcome, ByteView ref, ByteView init_private,
                                   const PskLookup& psks) {
  if (welcome.cipher_suite != kCipherSuite) return make_error("unsupported cipher suite");
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& s : welcome.secrets) {
    if (std::equal(s.new_member.begin(), s.new_member.end(), ref.begin(), ref.end())) mine = &s;
  }
  if (!mine) return make_error("no group secrets for this key package");

  OpenedWelcome out;
  auto plain = decrypt_with_label(init_private, "Welcome", welcome.encrypted_group_info,
                                  mine->encrypted_group_secrets.kem_output, mine->encrypted_group_secrets.ciphertext);
  if (!plain.ok()) return std::move(plain).error().wrap("group secrets: ");
  auto gs = tls::deserialize<GroupSecrets>(plain->view());
  if (!gs.ok()) return std::move(gs).error().wrap("group secrets: ");
  out.group_secrets = std::move(gs).value();

  std::vector<PskInput> inputs;
  for (const auto& id : out.group_secrets.psks) {
    std::optional<SecretBytes> psk = psks(id);
    if (!psk) return make_error("unknown PSK");
    inputs.push_back(PskInput{id, std::move(*psk)});
  }
  QTRY_ASSIGN(out.psk_secret, derive_psk_secret(inputs));

  SecretBytes welcome_secret = derive_welcome_secret(out.group_secrets.joiner_secret.view(), out.psk_secret.view());
  WelcomeKey wk = derive_welcome_key(welcome_secret.view());
  auto gi_plain = suite_aead_open(wk.key.view(), wk.nonce.view(), {}, welcome.encrypted_group_info);
  if (!gi_plain.ok()) return make_error("group info: authentication failed");
  auto gi = tls::deserialize<GroupInfo>(*gi_plain);
  if (!gi.ok()) return std::move(gi).error().wrap("group info: ");
  out.group_info = std::move(gi).value();
  return out;
}

Result<Group> Group::join(std::shared_ptr<KeyValueStore> store, Welcome welcome, GroupConfig config,
                          const RatchetTree* external_tree) {
  std::optional<KeyPackageBundle> bundle;
  for (const auto& s : welcome.secrets) {
    bundle = load_key_package(*store, s.new_member);
    if (bundle) break;
  }
  if (!bundle) return make_error("no key package of this member in the Welcome");

  const KeyValueStore& st = *store;
  PskLookup psks = [&st](const PreSharedKeyID& id) -> std::optional<SecretBytes> {
    if (id.type != PskType::kExternal || id.psk_nonce.size() != kHashSize) return std::nullopt;
    auto v = st.get(record_key(record::kPsk, id.psk_id));
    if (!v) return std::nullopt;
    return SecretBytes(std::move(*v));
  };
  QTRY_ASSIGN(OpenedWelcome opened, open_welcome(welcome, bundle->ref, bundle->init_private.view(), psks));
  // Opened, the GroupInfo's ciphertext is of no more use; it is as large as
  // the tree that is about to be read.
  Bytes().swap(welcome.encrypted_group_info);
  const GroupInfo& gi = opened.group_info;
  const GroupContext& ctx = gi.group_context;
  if (ctx.version != kProtocolVersion || ctx.cipher_suite != kCipherSuite) {
    return make_error("group runs another version or cipher suite");
  }
  // The first commit would have to move past the last epoch there is.
  if (ctx.epoch == UINT64_MAX) return make_error("group is at its last epoch");
  // Unknown GroupInfo extensions are ignored, but a list may still name a
  // type once only; every GroupContext extension this member must support.
  if (gi.extensions.size() > kMaxExtensionsPerList) return make_error(std::string(kTooManyGroupInfoExtensions));
  if (has_duplicate_extension(gi.extensions)) return make_error("GroupInfo extensions list a type twice");
  // A group this member could not describe in a GroupInfo of its own.
  QTRY(check_group_context_size(ctx));
  QTRY_ASSIGN(GroupRequirements requirements, GroupRequirements::of(ctx.extensions));

  RatchetTree wire;
  if (external_tree) {
    wire = *external_tree;
  } else {
    const Extension* ext = find_extension(gi.extensions, extension_type::kRatchetTree);
    if (!ext) return make_error("no ratchet tree in the GroupInfo");
    auto decoded = deserialize_suite_tree(ext->data);
    if (!decoded.ok()) return std::move(decoded).error().wrap("ratchet tree: ");
    wire = std::move(decoded).value();
  }
  auto tree_r = GroupTree::from_wire(std::move(wire));
  if (!tree_r.ok()) return std::move(tree_r).error().wrap("ratchet tree: ");
  GroupTree tree = std::move(tree_r).value();
  QTRY(check_tree_size(tree));
  if (!ct_equal(tree.root_hash(), ctx.tree_hash)) return make_error("tree hash does not match the group context");

  // From here the checks run in order of cost, so that a Welcome refused by
  // one check of its own costs a fraction of a genuine join: one signature,
  // a look through the leaves, a few key derivations, one MAC; only then a
  // signature per leaf and the shape of the whole tree. Nothing is kept
  // before every check has passed, so the order changes no outcome but the
  // text of a Welcome broken in more than one way.
  if (gi.signer >= tree.leaf_count() || !tree.leaf(LeafIndex(gi.signer))) {
    return make_error("GroupInfo signer is not a member");
  }
  if (!verify_group_info(gi, tree.leaf(LeafIndex(gi.signer))->signature_key)) {
    return make_error("GroupInfo signature is invalid");
  }

  const LeafNode& own_leaf_node = bundle->key_package.leaf_node;
  std::optional<LeafIndex> own;
  for (LeafIndex l : tree.occupied_leaves()) {
    if (*tree.leaf(l) == own_leaf_node) {
      own = l;
      break;
    }
  }
  if (!own) return make_error("this member's leaf is not in the tree");

  auto signer = load_signer(*store, own_leaf_node.signature_key);
  if (!signer) return make_error("no signature key pair for the key package");

  Group g;
  g.store_ = store;
  g.config_ = config;
  g.signer_ = std::move(*signer);
  EpochState& s = g.state_;
  s.own_leaf = *own;
  s.keys = PathKeys(*own);
  s.keys.set(NodeIndex(*own), bundle->encryption_private, own_leaf_node.encryption_key);
  if (opened.group_secrets.path_secret) {
    NodeIndex at = common_ancestor(*own, LeafIndex(gi.signer));
    auto installed = install_path_secret(tree, at, opened.group_secrets.path_secret->path_secret, s.keys);
    if (!installed.ok()) return std::move(installed).error().wrap("path secret: ");
  }
  QTRY_ASSIGN(Bytes encoded_context, encode_group_context(ctx));
  s.secrets = derive_epoch_secrets(opened.group_secrets.joiner_secret.view(), opened.psk_secret.view(),
                                   encoded_context);
  if (!verify_confirmation_tag(s.secrets.confirmation_key.view(), ctx.confirmed_transcript_hash, gi.confirmation_tag)) {
    return make_error("confirmation tag does not match");
  }

  QTRY(validate_tree(tree, ctx.group_id));
  QTRY(check_tree_leaves(tree, requirements, LeafPolicy{wall_clock_now(), config.max_leaf_lifetime}));

  s.context = ctx;
  s.tree = std::move(tree);
  s.confirmation_tag = gi.confirmation_tag;
  s.interim_transcript_hash = next_interim_transcript_hash(ctx.confirmed_transcript_hash, gi.confirmation_tag);
  start_secret_tree(s, RatchetLimits{config.out_of_order_tolerance, config.maximum_forward_distance});

  QTRY_ASSIGN(EpochRecords records, g.encode_records(s));
  // One key package serves one join.
  erase_key_package(*store, bundle->ref);
  g.persist_all(std::move(records));
  return g;
}

}  // namespace quendrel::mls
