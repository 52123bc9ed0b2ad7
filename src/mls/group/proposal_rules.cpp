/*
 * Resolves a commit's proposals and applies them to a copy of the next epoch. resolve_proposals
 * turns each by-value or by-reference entry into a proposal with its sender. apply_proposals first
 * sorts them by type, refusing bad senders and duplicates. It then settles the next context's
 * requirements, validates and applies updates, applies removals, and adds new members last. PSK
 * entries are only resolved, through resolve_psk, into secrets for the caller.
 */
#include "mls/group/proposal_rules.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "mls/crypto/hpke.h"
#include "mls/crypto/suite.h"
#include "mls/group/key_package_bundle.h"
#include "mls/group/leaf_validation.h"
#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

std::string leaf_text(uint32_t leaf) { return "leaf " + std::to_string(leaf); }

// The bound check comes before leaf(), so an index taken from a proposal that lies past the tree
// is refused without a lookup; a blank leaf gives null and counts as no member.
bool is_member_leaf(const GroupTree& tree, uint32_t leaf) {
  return leaf < tree.leaf_count() && tree.leaf(LeafIndex(leaf)) != nullptr;
}

}  // namespace

// Sorts pointers to the queue once, then looks up each reference with lower_bound. A commit of n
// references over a queue of q therefore costs O(q log q + n log q), not O(n·q).
Result<std::vector<ResolvedProposal>> resolve_proposals(const Commit& commit, LeafIndex committer,
                                                        std::span<const QueuedProposal> queue) {
  // The queue sorted by reference, so that each reference of the commit is
  // found in logarithmic time.
  std::vector<const QueuedProposal*> by_ref;
  by_ref.reserve(queue.size());
  for (const auto& q : queue) by_ref.push_back(&q);
  std::sort(by_ref.begin(), by_ref.end(), [](const QueuedProposal* a, const QueuedProposal* b) { return a->ref < b->ref; });

  std::vector<ResolvedProposal> resolved;
  std::vector<ProposalRef> named;
  resolved.reserve(commit.proposals.size());
  for (const auto& por : commit.proposals) {
    // A proposal carried by value was sent by the committer itself, so it takes the committer's
    // leaf as its sender.
    if (const Proposal* p = por.proposal()) {
      resolved.push_back(ResolvedProposal{p, SenderMember{committer.value}});
      continue;
    }
    const ProposalRef& ref = *por.reference();
    auto it = std::lower_bound(by_ref.begin(), by_ref.end(), ref,
                               [](const QueuedProposal* q, const ProposalRef& r) { return q->ref < r; });
    // lower_bound returns the first entry not less than ref; either the end or an unequal ref
    // means the queue holds no such proposal.
    if (it == by_ref.end() || (*it)->ref != ref) return make_error("commit names an unknown proposal");
    resolved.push_back(ResolvedProposal{&(*it)->proposal, (*it)->sender});
    named.push_back(ref);
  }
  // Only references are checked for repeats; proposals carried by value are not compared with each
  // other here.
  std::sort(named.begin(), named.end());
  if (std::adjacent_find(named.begin(), named.end()) != named.end()) {
    return make_error("commit names a proposal twice");
  }
  return resolved;
}

Result<SecretBytes> resolve_psk(const PreSharedKeyID& id, const EpochState& current, const KeyValueStore& store,
                                const PastResumptionPsks& past) {
  // The nonce size is checked for every PSK type, before the store or the epochs are consulted.
  if (id.psk_nonce.size() != kHashSize) return make_error("PSK nonce has the wrong size");
  if (id.type == PskType::kExternal) {
    auto psk = store.get(record_key(record::kPsk, id.psk_id));
    if (!psk) return make_error("unknown external PSK");
    return SecretBytes(std::move(*psk));
  }
  if (id.usage != ResumptionPskUsage::kApplication) return make_error("resumption PSK of a reinit or branch");
  if (id.psk_group_id != current.context.group_id) return make_error("resumption PSK of another group");
  // The epoch being committed from is not in `past`, so its resumption secret comes from the
  // state's own secrets.
  if (id.psk_epoch == current.context.epoch) return current.secrets.resumption_psk;
  auto it = past.find(id.psk_epoch);
  if (it == past.end()) return make_error("resumption PSK of an epoch no longer held");
  return it->second;
}

Result<AppliedProposals> apply_proposals(EpochState& next, const std::vector<ResolvedProposal>& proposals,
                                         LeafIndex committer, const ProposalEnvironment& env) {
  if (proposals.size() > kMaxProposalsPerCommit) return make_error(std::string(kTooManyProposals));
  AppliedProposals out;
  GroupTree& tree = next.tree;
  // A commit with no proposals must carry a path. Any proposal outside Add, PreSharedKey and
  // ReInit sets it too: Adds alone leave it false, while Add plus Remove sets it true.
  out.path_required = proposals.empty();

  const GroupContextExtensions* gce = nullptr;
  std::vector<std::pair<uint32_t, const LeafNode*>> updates;
  std::vector<uint32_t> removes;
  // The leaves already updated or removed, for the duplicate checks: a
  // commit may carry up to kMaxProposalsPerCommit proposals.
  std::set<uint32_t> updated_leaves;
  std::set<uint32_t> removed_leaves;
  std::vector<const KeyPackage*> adds;
  std::set<Bytes, BytesLess> psk_ids;

  for (const auto& rp : proposals) {
    const Proposal& p = *rp.proposal;
    ProposalType type = p.type();
    if (type != ProposalType::kAdd && type != ProposalType::kPreSharedKey && type != ProposalType::kReInit) {
      out.path_required = true;
    }
    SenderType st = sender_type(rp.sender);
    if (st == SenderType::kExternal) return make_error("proposal from an external sender the group does not know");
    if (st == SenderType::kNewMemberProposal && type != ProposalType::kAdd) {
      return make_error("a new member may propose only its own Add");
    }
    if (st == SenderType::kNewMemberCommit) return make_error("proposal from a new member's commit");
    // UINT32_MAX marks a sender with no leaf. It is read only by the Update case, after that case
    // has required a member sender.
    uint32_t sender_leaf = st == SenderType::kMember ? std::get<SenderMember>(rp.sender).leaf_index : UINT32_MAX;

    switch (type) {
      case ProposalType::kAdd:
        adds.push_back(&std::get<Add>(p.body).key_package);
        break;
      case ProposalType::kUpdate: {
        if (st != SenderType::kMember) return make_error("update from a non-member");
        if (sender_leaf == committer.value) return make_error("committer cannot commit its own update");
        if (!is_member_leaf(tree, sender_leaf)) return make_error("update from a blank leaf");
        if (updated_leaves.count(sender_leaf)) return make_error("two updates for " + leaf_text(sender_leaf));
        updates.emplace_back(sender_leaf, &std::get<Update>(p.body).leaf_node);
        updated_leaves.insert(sender_leaf);
        break;
      }
      case ProposalType::kRemove: {
        uint32_t removed = std::get<Remove>(p.body).removed;
        if (!is_member_leaf(tree, removed)) return make_error("remove of a blank or absent " + leaf_text(removed));
        if (removed == committer.value) return make_error("committer cannot remove itself");
        // insert reports false when the leaf is already in the set, so a second Remove of the same
        // leaf is caught in the same step that records it.
        if (!removed_leaves.insert(removed).second) return make_error("two removes of " + leaf_text(removed));
        removes.push_back(removed);
        break;
      }
      case ProposalType::kPreSharedKey: {
        const PreSharedKeyID& id = std::get<PreSharedKey>(p.body).psk;
        // The nonce does not make two uses of one PSK different.
        PreSharedKeyID bare = id;
        bare.psk_nonce.clear();
        QTRY_ASSIGN(Bytes bare_id, tls::serialize(bare));
        if (!psk_ids.insert(std::move(bare_id)).second) return make_error("PSK listed twice");
        QTRY_ASSIGN(SecretBytes secret, resolve_psk(id, next, env.store, env.past_resumption));
        out.psks.push_back(PskInput{id, std::move(secret)});
        break;
      }
      case ProposalType::kReInit:
        return make_error("reinitialisation is not supported");
      case ProposalType::kExternalInit:
        return make_error("external init in a member's commit");
      case ProposalType::kGroupContextExtensions:
        if (gce) return make_error("two group context extensions proposals");
        gce = &std::get<GroupContextExtensions>(p.body);
        break;
    }
  }

  // Done after the loop, since an Update may come before or after the Remove of the same leaf.
  for (const auto& u : updates) {
    if (removed_leaves.count(u.first)) return make_error("update and remove of " + leaf_text(u.first));
  }

  // The new extensions are what every other proposal is measured against.
  if (gce) {
    auto req = GroupRequirements::of(gce->extensions);
    if (!req.ok()) return std::move(req).error();
    out.requirements = std::move(req).value();
    next.context.extensions = gce->extensions;
    // Every GroupInfo, key schedule and signature of the next epoch holds
    // the context: one too long for them would end the group's commits.
    QTRY(check_group_context_size(next.context));
  } else {
    QTRY_ASSIGN(out.requirements, GroupRequirements::of(next.context.extensions));
  }

  if (!updates.empty()) {
    // The index holds the tree as it stands before any update. Each accepted leaf is added to it,
    // so two Updates in one commit cannot share a key either.
    TreeKeys keys(tree);
    for (const auto& [leaf_index, leaf] : updates) {
      const LeafNode& old = *tree.leaf(LeafIndex(leaf_index));
      QTRY(validate_leaf(*leaf, LeafOrigin::kUpdate, out.requirements, env.leaves));
      if (!verify_leaf_node(*leaf, next.context.group_id, leaf_index)) {
        return make_error("update leaf signature is invalid");
      }
      QTRY(check_successor(old, *leaf));
      // Its own old encryption key is in the tree too, so it must change.
      if (keys.has_encryption_key(leaf->encryption_key)) return make_error("update reuses an encryption key");
      // Keeping its own signature key is allowed; only a new one must be absent from the tree.
      if (leaf->signature_key != old.signature_key && keys.has_signature_key(leaf->signature_key)) {
        return make_error("update reuses a signature key");
      }
      keys.add(*leaf);
    }
  }
  // No update is applied until every update has passed the checks above.
  for (const auto& [leaf_index, leaf] : updates) {
    LeafIndex l(leaf_index);
    if (l == next.own_leaf) {
      // Only an Update this member made itself has its private key in own_update_keys; that key is
      // installed for the leaf's node.
      auto it = env.own_update_keys.find(leaf->encryption_key);
      if (it == env.own_update_keys.end()) return make_error("update of this member's leaf that it did not make");
      next.keys.set(NodeIndex(l), it->second, leaf->encryption_key);
    }
    tree.update_leaf(l, *leaf);
  }

  for (uint32_t r : removes) {
    // Removing this member's own leaf marks the next state as one it is not in.
    if (r == next.own_leaf.value) next.member = false;
    tree.remove_leaf(LeafIndex(r));
  }

  // Adds come last, so a new member can take a leaf a removal freed, and a
  // client removed by this commit can come back in it.
  if (!adds.empty()) {
    // Rebuilt after the removals, so keys of removed members no longer count against an Add.
    TreeKeys keys(tree);
    for (const KeyPackage* kp : adds) {
      Status valid = validate_key_package(*kp, out.requirements, env.leaves);
      if (!valid.ok()) return std::move(valid).error().wrap("add: ");
      const LeafNode& leaf = kp->leaf_node;
      if (keys.has_encryption_key(leaf.encryption_key) || keys.has_signature_key(leaf.signature_key)) {
        return make_error("add of a key package whose keys are already in the group");
      }
      // Checked per Add, after its key checks, as earlier Adds fill the tree.
      if (tree.full()) return make_error(std::string(kGroupFull));
      keys.add(leaf);
      LeafIndex at = tree.add_leaf(leaf);
      out.added.emplace_back(at, kp);
    }
  }

  // New context extensions bind the members after the commit: those it adds
  // included, those it removes not.
  if (gce) {
    // Runs after the adds, so a key package validated against the new requirements is checked
    // again here as a tree leaf, alongside the members who stay.
    for (LeafIndex l : tree.occupied_leaves()) {
      Status met = out.requirements.check(*tree.leaf(l));
      if (!met.ok()) return std::move(met).error().wrap(leaf_text(l.value) + ": ");
    }
  }
  return out;
}

}  // namespace quendrel::mls
