// Making a commit: the proposals applied to a copy of the epoch, the path
// re-keyed when needed, the new epoch's keys, the commit framed under the
// current epoch, and a Welcome for the members it adds.
#include <string>

#include "mls/crypto/encrypt_with_label.h"
#include "mls/crypto/suite.h"
#include "mls/framing/content_signing.h"
#include "mls/framing/private_message_protection.h"
#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/group/leaf_validation.h"
#include "mls/group/proposal_rules.h"
#include "mls/limits.h"
#include "mls/messages/welcome.h"
#include "mls/schedule/psk_secret.h"
#include "mls/schedule/transcript_hash.h"
#include "mls/tls/codec.h"
#include "mls/tree/treekem.h"

namespace quendrel::mls {

namespace {

// add_members, remove_members and commit all call this. While one of this member's commits is
// pending, a second is refused.
Status check_can_commit(GroupStatus status) {
  if (status == GroupStatus::kPendingCommit) return make_error("a commit of this member is already pending");
  if (status == GroupStatus::kInactive) return make_error("group is inactive");
  return {};
}

}  // namespace

Result<CommitOutput> Group::add_members(const std::vector<KeyPackage>& key_packages) {
  QTRY(check_can_commit(status_));
  // An empty list is refused here instead of producing a commit that adds no one.
  if (key_packages.empty()) return make_error("no key packages to add");
  std::vector<Proposal> proposals;
  proposals.reserve(key_packages.size());
  for (const auto& kp : key_packages) proposals.push_back(Proposal{Add{kp}});
  // No forced path and no queued proposals: a path is made only if the Add proposals require one.
  return commit(std::move(proposals), false, false);
}

Result<CommitOutput> Group::remove_members(const std::vector<uint32_t>& leaf_indices) {
  QTRY(check_can_commit(status_));
  if (leaf_indices.empty()) return make_error("no members to remove");
  for (uint32_t l : leaf_indices) {
    // Only a blank leaf inside the tree is refused here; indices at or beyond leaf_count pass
    // through to apply_proposals.
    if (l < state_.tree.leaf_count() && !state_.tree.leaf(LeafIndex(l))) {
      return make_error("leaf " + std::to_string(l) + " is blank: no member sits there");
    }
  }
  std::vector<Proposal> proposals;
  proposals.reserve(leaf_indices.size());
  for (uint32_t l : leaf_indices) proposals.push_back(Proposal{Remove{l}});
  return commit(std::move(proposals), false, false);
}

Result<CommitOutput> Group::commit(std::vector<Proposal> proposals, bool force_path, bool include_queued) {
  QTRY(check_can_commit(status_));
  // What receivers refuse, this member does not send.
  if (proposals.size() > kMaxProposalsByValue) return make_error(std::string(kTooManyProposalsByValue));
  const LeafIndex own = state_.own_leaf;

  // Queued proposals go by reference, first; then the new ones by value.
  Commit commit;
  std::vector<ResolvedProposal> resolved;
  resolved.reserve(queue_.size() + proposals.size());
  // include_queued sits in the loop condition, so when it is false no queued proposal is
  // referenced.
  for (size_t i = 0; include_queued && i < queue_.size(); ++i) {
    const QueuedProposal& q = queue_[i];
    // A queued proposal goes by reference and is resolved against its stored proposal and its
    // original sender.
    commit.proposals.push_back(ProposalOrRef{q.ref});
    resolved.push_back(ResolvedProposal{&q.proposal, q.sender});
  }
  for (auto& p : proposals) {
    commit.proposals.push_back(ProposalOrRef{std::move(p)});
    // New proposals go by value and count as sent by this member.
    resolved.push_back(ResolvedProposal{commit.proposals.back().proposal(), SenderMember{own.value}});
  }

  // Proposals and path are applied to a copy, so state_'s tree and context still describe the
  // current epoch that frames and protects the commit below.
  EpochState next = state_;
  QTRY_ASSIGN(AppliedProposals applied,
              apply_proposals(next, resolved, own, ProposalEnvironment{*store_, leaf_policy(), update_keys_, past_resumption_}));
  next.context.epoch = state_.context.epoch + 1;

  std::vector<LeafIndex> added;
  added.reserve(applied.added.size());
  for (const auto& a : applied.added) added.push_back(a.first);

  SecretBytes commit_secret = zero_secret();
  std::vector<NodePathSecret> path_secrets;
  // Path secrets are kept for the Welcome, because each new member needs the secret at its common
  // ancestor with this leaf.
  if (force_path || applied.path_required) {
    LeafNode leaf = *state_.tree.leaf(own);
    QTRY_ASSIGN(CreatedPath created, create_update_path(next.tree, own, std::move(leaf), signer_.private_key.view(),
                                                        next.context, added, next.keys));
    commit.path = std::move(created.update_path);
    commit_secret = std::move(created.commit_secret);
    path_secrets = std::move(created.path_secrets);
  }
  // Checked after the path is applied, so the new epoch's tree is what gets validated and hashed.
  QTRY(check_credential_types(next.tree));
  QTRY(check_tree_size(next.tree));
  next.context.tree_hash = next.tree.root_hash();

  // The commit is framed in the current epoch, not next, because receivers process it there.
  FramedContent fc;
  fc.group_id = group_id();
  fc.epoch = epoch();
  fc.sender = SenderMember{own.value};
  fc.content = std::move(commit);
  // Signed with the current context, because receivers verify the signature before they can
  // compute the next epoch.
  QTRY_ASSIGN(AuthenticatedContent ac,
              sign_content(WireFormat::kPrivateMessage, std::move(fc), signer_.private_key.view(), state_.context));

  // The confirmed transcript hash extends the current interim hash over the signed content, so
  // signing must come first.
  QTRY_ASSIGN(next.context.confirmed_transcript_hash,
              next_confirmed_transcript_hash(state_.interim_transcript_hash, ac.wire_format, ac.content,
                                             ac.auth.signature));
  QTRY_ASSIGN(SecretBytes psk_secret, derive_psk_secret(applied.psks));
  QTRY_ASSIGN(Bytes encoded_context, encode_group_context(next.context));
  // Inputs: the current epoch's init secret, the path's commit secret, the PSK secret, and the
  // encoded context of the new epoch.
  EpochKeys keys = run_key_schedule(state_.secrets.init_secret.view(), commit_secret.view(), psk_secret.view(),
                                    encoded_context);
  next.secrets = std::move(keys.epoch);
  next.confirmation_tag =
      make_confirmation_tag(next.secrets.confirmation_key.view(), next.context.confirmed_transcript_hash);
  // The interim hash carried into the next commit includes the confirmation tag computed just
  // above.
  next.interim_transcript_hash =
      next_interim_transcript_hash(next.context.confirmed_transcript_hash, next.confirmation_tag);
  start_secret_tree(next, RatchetLimits{config_.out_of_order_tolerance, config_.maximum_forward_distance});
  next.keys.prune(next.tree);
  // The tag is attached after signing; it is outside the signature but is required before
  // protect_private will accept a commit.
  ac.auth.confirmation_tag = next.confirmation_tag;

  CommitOutput out;
  {
    // Protected with the current epoch's secret tree and sender data secret, using the handshake
    // ratchet of this member's leaf.
    QTRY_ASSIGN(PrivateMessage pm,
                protect_private(ac, PrivateMessageKeys{state_.secret_tree, state_.secrets.sender_data_secret.view()},
                                config_.padding));
    MLSMessage m;
    m.message = std::move(pm);
    QTRY_ASSIGN(out.commit, tls::serialize(m));
  }

  QTRY_ASSIGN(Bytes tree_wire, encode_group_tree(next.tree));
  GroupInfo gi;
  gi.group_context = next.context;
  // The tree goes into GroupInfo only when configured, but tree_wire is still needed for the
  // staged record below.
  if (config_.ratchet_tree_extension) gi.extensions.push_back(Extension{extension_type::kRatchetTree, tree_wire});
  gi.confirmation_tag = next.confirmation_tag;
  gi.signer = own.value;
  QTRY(sign_group_info(gi, signer_.private_key.view()));
  QTRY_ASSIGN(Bytes gi_bytes, tls::serialize(gi));

  if (!applied.added.empty()) {
    Welcome welcome;
    welcome.cipher_suite = kCipherSuite;
    // The group info is sealed once, with an empty AAD, under the welcome key and nonce; each
    // joiner then gets its own group secrets.
    WelcomeKey wk = derive_welcome_key(keys.welcome_secret.view());
    QTRY_ASSIGN(welcome.encrypted_group_info, suite_aead_seal(wk.key.view(), wk.nonce.view(), {}, gi_bytes));
    std::vector<PreSharedKeyID> psk_ids;
    for (const auto& p : applied.psks) psk_ids.push_back(p.id);
    for (const auto& [leaf, kp] : applied.added) {
      GroupSecrets gs;
      gs.joiner_secret = keys.joiner_secret;
      gs.psks = psk_ids;
      // A joiner receives the path secret of the node where its leaf and the committer's meet: for
      // leaf 2 and committer 0 in a four-leaf tree, that is the root, node 3.
      if (!path_secrets.empty()) {
        NodeIndex meet = common_ancestor(leaf, own);
        for (const auto& ps : path_secrets) {
          if (ps.node == meet) gs.path_secret = PathSecret{ps.secret};
        }
        // create_update_path is expected to produce a secret for every direct-path node, so a miss
        // is treated as a broken invariant.
        if (!gs.path_secret) fatal("no path secret at a new member's common ancestor");
      }
      QTRY_ASSIGN(SecretBytes plain, serialize_group_secrets(gs));
      // EncryptWithLabel takes the encrypted group info as its context, so these secrets only open
      // together with this Welcome.
      QTRY_ASSIGN(hpke::Sealed sealed,
                  encrypt_with_label(kp->init_key, "Welcome", welcome.encrypted_group_info, plain.view()));
      // Each entry is addressed by its key package reference, which is how a joiner finds the
      // entry meant for it.
      QTRY_ASSIGN(Bytes ref, key_package_ref(*kp));
      welcome.secrets.push_back(EncryptedGroupSecrets{std::move(ref),
                                                      HPKECiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)}});
    }
    MLSMessage m;
    m.message = std::move(welcome);
    QTRY_ASSIGN(out.welcome, tls::serialize(m));
  }
  {
    MLSMessage m;
    m.message = std::move(gi);
    QTRY_ASSIGN(out.group_info, tls::serialize(m));
  }

  // The next epoch is only staged, with its serialised record; status becomes pending, which
  // check_can_commit then uses to refuse further commits.
  StagedCommit staged;
  staged.group_id = group_id();
  staged.from_epoch = epoch();
  {
    ByteWriter w;
    encode(w, next, tree_wire);
    QTRY_ASSIGN(Bytes record, tls::finish(w));
    staged.record = SecretBytes(std::move(record));
  }
  staged.next = std::move(next);
  pending_ = std::move(staged);
  status_ = GroupStatus::kPendingCommit;
  // The message secrets are saved because protecting the commit drew a key from the current
  // epoch's secret tree.
  persist_message_secrets();
  persist_status();
  return out;
}

}  // namespace quendrel::mls
