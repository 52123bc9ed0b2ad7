// The proposals of one commit: checked together against the group (RFC 9420
// section 12.2) and applied to the provisional state of the next epoch.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/group/epoch_state.h"
#include "mls/group/leaf_validation.h"
#include "mls/messages/commit.h"
#include "mls/messages/framed_content.h"
#include "mls/messages/key_package.h"
#include "mls/messages/proposal.h"
#include "mls/schedule/psk_secret.h"
#include "mls/storage/key_value_store.h"

namespace quendrel::mls {

// A proposal kept for commits that name it by reference, with its sender.
struct QueuedProposal {
  ProposalRef ref;
  Proposal proposal;
  Sender sender;
};

// A proposal of a commit, where it lies (in the commit, or in the queue of
// proposals received earlier), with its sender.
struct ResolvedProposal {
  const Proposal* proposal = nullptr;
  Sender sender;
};

// The proposals of a commit by `committer`, in its order: those by value
// from the commit, those by reference from `queue`. A reference that names
// no queued proposal, or names one twice, is refused. The result points
// into both.
Result<std::vector<ResolvedProposal>> resolve_proposals(const Commit& commit, LeafIndex committer,
                                                        std::span<const QueuedProposal> queue);

struct AppliedProposals {
  // New members in the order of their Adds, with the leaves they took.
  std::vector<std::pair<LeafIndex, const KeyPackage*>> added;
  std::vector<PskInput> psks;
  // Some proposal (or their absence) obliges the commit to carry a path.
  bool path_required = false;
  // What the next epoch's GroupContext asks of every leaf.
  GroupRequirements requirements;
};

// Resumption PSKs of ended epochs, by epoch.
using PastResumptionPsks = std::map<uint64_t, SecretBytes>;

struct ProposalEnvironment {
  const KeyValueStore& store;        // external PSKs
  LeafPolicy leaves;                 // the clock and the lifetime bound
  // Leaf keys of this member's own Update proposals, by public key.
  const std::map<Bytes, SecretBytes, BytesLess>& own_update_keys;
  const PastResumptionPsks& past_resumption;
};

// Checks `proposals` as the content of a commit by `committer` and applies
// them to `next` (a copy of the current epoch): group context extensions,
// then updates, removals and adds. PSKs are resolved, not applied.
// The proposals must outlive the result (it points into the Adds).
Result<AppliedProposals> apply_proposals(EpochState& next, const std::vector<ResolvedProposal>& proposals,
                                         LeafIndex committer, const ProposalEnvironment& env);

// PSK secrets the group can resolve: external PSKs from the store, and the
// resumption PSKs of the current epoch and of the ended epochs still kept.
Result<SecretBytes> resolve_psk(const PreSharedKeyID& id, const EpochState& current, const KeyValueStore& store,
                                const PastResumptionPsks& past);

}  // namespace quendrel::mls
