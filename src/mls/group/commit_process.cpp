// Receiving: a protocol message is opened and authenticated under the
// current epoch; proposals are queued for commits that name them; a commit
// is validated and its next epoch computed in full, but not merged.
#include <string>

#include "mls/crypto/suite.h"
#include "mls/framing/private_message_protection.h"
#include "mls/framing/public_message_protection.h"
#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/group/leaf_validation.h"
#include "mls/group/proposal_rules.h"
#include "mls/limits.h"
#include "mls/schedule/psk_secret.h"
#include "mls/schedule/transcript_hash.h"
#include "mls/tls/codec.h"
#include "mls/tree/treekem.h"

namespace quendrel::mls {

namespace {

std::optional<Bytes> member_signature_key(const GroupTree& tree, uint32_t leaf) {
  if (leaf >= tree.leaf_count()) return std::nullopt;
  const LeafNode* l = tree.leaf(LeafIndex(leaf));
  if (!l) return std::nullopt;
  return l->signature_key;
}

}  // namespace

Status Group::screen(const MessageHeader& h) const {
  if (status_ == GroupStatus::kInactive) return make_error("group is inactive");
  if (h.version != kProtocolVersion) return make_error(std::string(kUnsupportedVersionText));
  if (h.wire_format != WireFormat::kPublicMessage && h.wire_format != WireFormat::kPrivateMessage) {
    return make_error("not a protocol message");
  }
  QTRY(check_group_and_epoch(h.group_id, h.epoch, state_.context));
  // Members' proposals are queued for commits; once the queue holds its
  // count, the content type alone rules one out.
  auto queue_full = [&] {
    if (h.content_type == ContentType::kProposal && queue_.size() >= kMaxQueuedProposals) {
      return Status(make_error(std::string(kProposalQueueFull)));
    }
    return Status();
  };
  if (h.wire_format == WireFormat::kPrivateMessage) return queue_full();
  // A PublicMessage names its sender in the clear; the group takes
  // proposals from outside only as a new member's own Add.
  SenderType st = h.sender ? sender_type(*h.sender) : SenderType::kMember;
  if (st == SenderType::kMember && !config_.accept_public_handshake) {
    return make_error("handshake messages of members must be PrivateMessages");
  }
  if (st == SenderType::kExternal) return make_error("the group knows no external senders");
  if (st == SenderType::kNewMemberCommit) return make_error("external commits are not accepted");
  if (h.content_type == ContentType::kApplication) return make_error("application data in a PublicMessage");
  if (st == SenderType::kNewMemberProposal && h.proposal_type != ProposalType::kAdd) {
    return make_error("a new member may propose only its own Add");
  }
  if (st == SenderType::kMember) return queue_full();
  return {};
}

Result<ProcessedMessage> Group::process_message(MLSMessage message) {
  QTRY(screen(header_of(message)));

  AuthenticatedContent ac;
  // The key of a PrivateMessage: spent only once the message has passed
  // every check below (RFC 9420 section 9.2), so that a forgery, or a
  // message refused for what it says, leaves the sender's ratchet where it
  // was and its genuine messages readable.
  std::optional<SecretTree::PendingKey> key;
  if (auto* pub = std::get_if<PublicMessage>(&message.message)) {
    const GroupTree& tree = state_.tree;
    SenderSignatureKey sender_key = [&tree](const FramedContent& fc) -> std::optional<Bytes> {
      if (const auto* m = std::get_if<SenderMember>(&fc.sender)) return member_signature_key(tree, m->leaf_index);
      if (std::holds_alternative<SenderNewMemberProposal>(fc.sender)) {
        const auto* p = std::get_if<Proposal>(&fc.content);
        if (!p || p->type() != ProposalType::kAdd) return std::nullopt;
        return std::get<Add>(p->body).key_package.leaf_node.signature_key;
      }
      return std::nullopt;
    };
    QTRY_ASSIGN(ac, unprotect_public(std::move(*pub), state_.context, state_.secrets.membership_key.view(),
                                     sender_key));
  } else if (const auto* priv = std::get_if<PrivateMessage>(&message.message)) {
    const GroupTree& tree = state_.tree;
    MemberSignatureKey member_key = [&tree](uint32_t leaf) { return member_signature_key(tree, leaf); };
    QTRY_ASSIGN(OpenedPrivateMessage opened,
                unprotect_private(*priv, ReceivingKeys{state_.secret_tree, state_.secrets.sender_data_secret.view()},
                                  state_.context, member_key));
    ac = std::move(opened.content);
    key.emplace(std::move(opened.key));
  } else {
    return make_error("not a protocol message");
  }

  ProcessedMessage out;
  out.sender = ac.content.sender;
  const auto* member = std::get_if<SenderMember>(&ac.content.sender);
  switch (ac.content.type()) {
    case ContentType::kApplication:
      out.application_data = std::move(std::get<ApplicationData>(ac.content.content).data);
      break;
    case ContentType::kProposal: {
      Proposal& p = std::get<Proposal>(ac.content.content);
      if (member && member->leaf_index == state_.own_leaf.value) return make_error("proposal from this member");
      QTRY(check_arriving_proposal(p, member));
      out.proposal = p.type();
      // An outsider's request to join is reported, not kept: anyone can send
      // them, and keeping them would let outsiders fill the state. A commit
      // that names one is refused as naming an unknown proposal.
      if (!std::holds_alternative<SenderNewMemberProposal>(ac.content.sender)) {
        QTRY_ASSIGN(ProposalRef ref, proposal_ref(ac));
        QTRY(queue_proposal(QueuedProposal{std::move(ref), std::move(p), ac.content.sender}));
      }
      break;
    }
    case ContentType::kCommit: {
      if (!member) return make_error("commit from a non-member");
      if (member->leaf_index == state_.own_leaf.value) return make_error("commit from this member");
      QTRY_ASSIGN(StagedCommit staged, stage_commit(ac, LeafIndex(member->leaf_index)));
      // A commit's key is not spent here but at its merge (see StagedCommit).
      if (staged.removes_self()) staged.key = std::move(key);
      key.reset();
      out.staged_commit = std::move(staged);
      break;
    }
  }
  if (key) {
    state_.secret_tree.mark_used(std::move(*key));
    persist_message_secrets();
  }
  out.authenticated_data = std::move(ac.content.authenticated_data);
  return out;
}

Status Group::check_arriving_proposal(const Proposal& p, const SenderMember* member) const {
  // Checked on arrival as well as when committed: a proposal no commit could
  // carry is refused before it is kept for one. What only the commit can
  // tell (the whole tree's credential types and keys, the members a new
  // GroupContext must fit) waits for it.
  switch (p.type()) {
    case ProposalType::kAdd: {
      QTRY_ASSIGN(GroupRequirements requirements, GroupRequirements::of(state_.context.extensions));
      Status valid = validate_key_package(std::get<Add>(p.body).key_package, requirements, leaf_policy());
      if (!valid.ok()) return std::move(valid).error().wrap("add: ");
      return {};
    }
    case ProposalType::kUpdate: {
      if (!member) return make_error("update from a non-member");
      const LeafNode* old = state_.tree.leaf(LeafIndex(member->leaf_index));
      if (!old) return make_error("update from a blank leaf");
      QTRY_ASSIGN(GroupRequirements requirements, GroupRequirements::of(state_.context.extensions));
      const LeafNode& leaf = std::get<Update>(p.body).leaf_node;
      QTRY(validate_leaf(leaf, LeafOrigin::kUpdate, requirements, leaf_policy()));
      if (!verify_leaf_node(leaf, group_id(), member->leaf_index)) return make_error("update leaf signature is invalid");
      return check_successor(*old, leaf);
    }
    case ProposalType::kGroupContextExtensions: {
      // The list itself must be one a GroupContext can hold.
      auto requirements = GroupRequirements::of(std::get<GroupContextExtensions>(p.body).extensions);
      if (!requirements.ok()) return std::move(requirements).error();
      return {};
    }
    case ProposalType::kReInit:
      return make_error("reinitialisation is not supported");
    case ProposalType::kExternalInit:
      return make_error("external init outside an external commit");
    case ProposalType::kRemove:
    case ProposalType::kPreSharedKey:
      return {};
  }
  return {};
}


Result<StagedCommit> Group::stage_commit(const AuthenticatedContent& ac, LeafIndex committer) {
  const Commit& commit = std::get<Commit>(ac.content.content);
  if (!ac.auth.confirmation_tag) return make_error("commit without confirmation tag");

  QTRY_ASSIGN(std::vector<ResolvedProposal> resolved, resolve_proposals(commit, committer, queue_));

  EpochState next = state_;
  QTRY_ASSIGN(AppliedProposals applied,
              apply_proposals(next, resolved, committer,
                              ProposalEnvironment{*store_, leaf_policy(), update_keys_, past_resumption_}));
  if (applied.path_required && !commit.path) return make_error("commit lacks a required path");
  next.context.epoch = state_.context.epoch + 1;

  std::vector<LeafIndex> added;
  added.reserve(applied.added.size());
  for (const auto& a : applied.added) added.push_back(a.first);

  SecretBytes commit_secret = zero_secret();
  if (commit.path) {
    const LeafNode& leaf = commit.path->leaf_node;
    QTRY(validate_leaf(leaf, LeafOrigin::kCommit, applied.requirements, leaf_policy()));
    QTRY(check_successor(*state_.tree.leaf(committer), leaf));
    // Its encryption keys are checked against the tree as the path merges.
    for (LeafIndex l : next.tree.occupied_leaves()) {
      if (l != committer && next.tree.leaf(l)->signature_key == leaf.signature_key) {
        return make_error("path leaf reuses a signature key");
      }
    }
    if (next.member) {
      QTRY_ASSIGN(AppliedPath ap, apply_update_path(next.tree, committer, *commit.path, next.context, added, next.keys));
      commit_secret = std::move(ap.commit_secret);
    } else {
      // The path's secrets go to the members that stay; what needs none of
      // them is checked here as any member checks it.
      QTRY(merge_update_path(next.tree, committer, *commit.path, next.context, added));
    }
  }
  QTRY(check_credential_types(next.tree));
  QTRY(check_tree_size(next.tree));

  StagedCommit staged;
  staged.group_id = group_id();
  staged.from_epoch = epoch();
  if (!next.member) {
    // Removed: nothing of the next epoch can be known (not even its
    // confirmation tag, which needs the commit secret), only that it ends
    // this member's part.
    staged.next = state_;
    staged.next.member = false;
    return staged;
  }
  next.context.tree_hash = next.tree.root_hash();
  QTRY_ASSIGN(next.context.confirmed_transcript_hash,
              next_confirmed_transcript_hash(state_.interim_transcript_hash, ac.wire_format, ac.content,
                                             ac.auth.signature));
  QTRY_ASSIGN(SecretBytes psk_secret, derive_psk_secret(applied.psks));
  QTRY_ASSIGN(Bytes encoded_context, encode_group_context(next.context));
  EpochKeys keys = run_key_schedule(state_.secrets.init_secret.view(), commit_secret.view(), psk_secret.view(),
                                    encoded_context);
  if (!verify_confirmation_tag(keys.epoch.confirmation_key.view(), next.context.confirmed_transcript_hash,
                               *ac.auth.confirmation_tag)) {
    return make_error("confirmation tag does not match");
  }
  next.secrets = std::move(keys.epoch);
  next.confirmation_tag = *ac.auth.confirmation_tag;
  next.interim_transcript_hash =
      next_interim_transcript_hash(next.context.confirmed_transcript_hash, next.confirmation_tag);
  start_secret_tree(next, RatchetLimits{config_.out_of_order_tolerance, config_.maximum_forward_distance});
  next.keys.prune(next.tree);
  staged.next = std::move(next);
  return staged;
}

}  // namespace quendrel::mls
