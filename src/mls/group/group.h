// One member's view of an MLS group (cipher suite 1): creation, joining by
// Welcome, proposals, commits staged before they are merged, and the
// group's records in a key-value store, written on every change so that the
// group can be loaded back by its id alone.
//
// A Group is used by one thread at a time; its store may be shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/group/config.h"
#include "mls/group/epoch_state.h"
#include "mls/group/leaf_validation.h"
#include "mls/group/proposal_rules.h"
#include "mls/group/signer.h"
#include "mls/messages/framed_content.h"
#include "mls/messages/mls_message.h"
#include "mls/messages/proposal.h"
#include "mls/messages/ratchet_tree.h"
#include "mls/storage/key_value_store.h"

namespace quendrel::mls {

enum class GroupStatus : uint8_t { kOperational = 0, kPendingCommit = 1, kInactive = 2 };

// A validated commit with the full state of the epoch it leads to, not yet
// merged. It belongs to the group and epoch it was staged in.
struct StagedCommit {
  EpochState next;
  Bytes group_id;
  uint64_t from_epoch = 0;
  // The group's state record with this commit pending (own commits only):
  // encoded when the commit is made, so that writing it cannot fail.
  SecretBytes record;
  // The commit removes this member: merging leaves the group Inactive.
  bool removes_self() const { return !next.member; }
  // The key that opened a received commit which removes this member, spent
  // when the commit merges: the group then keeps its last epoch. Any other
  // merge ends that epoch's secret tree whole. Until the merge the key stays
  // unused, so a commit that is cleared, or held when the state was saved,
  // can be processed again.
  std::optional<SecretTree::PendingKey> key;
};

struct ProcessedMessage {
  Sender sender;
  Bytes authenticated_data;
  // Exactly one of these is set. A proposal is queued for commits that
  // name it (or, an outsider's, dropped); only its type comes back.
  std::optional<Bytes> application_data;
  std::optional<ProposalType> proposal;
  std::optional<StagedCommit> staged_commit;
};

struct CommitOutput {
  Bytes commit;                  // MLSMessage
  std::optional<Bytes> welcome;  // MLSMessage, when the commit adds members
  Bytes group_info;              // MLSMessage (signed GroupInfo of the new epoch)
};

// Secrets known outside the group: external PSKs, by id.
void store_external_psk(KeyValueStore& store, ByteView psk_id, ByteView psk);

class Group {
 public:
  // A new group with this member alone at leaf 0, epoch 0, with a fresh
  // leaf encryption key; the group id is 16 random bytes unless given.
  static Result<Group> create(std::shared_ptr<KeyValueStore> store, const SignatureKeyPair& signer,
                              Credential credential, GroupConfig config = {},
                              std::optional<Bytes> group_id = std::nullopt);

  // Joins from a Welcome addressed to a key package kept in the store (which
  // is removed once used). The tree comes from the GroupInfo's ratchet_tree
  // extension unless `tree` is given.
  static Result<Group> join(std::shared_ptr<KeyValueStore> store, Welcome welcome, GroupConfig config = {},
                            const RatchetTree* tree = nullptr);

  // The group kept in the store under `group_id`: nothing when the store
  // holds no such group, an error when its records do not read, disagree
  // with each other, or describe a group run with another configuration
  // than `config`. Records written while the epoch's encryption secret was
  // still kept are written again without it.
  static Result<std::optional<Group>> load(std::shared_ptr<KeyValueStore> store, ByteView group_id,
                                           const GroupConfig& config = {});

  const Bytes& group_id() const { return state_.context.group_id; }
  uint64_t epoch() const { return state_.context.epoch; }
  GroupStatus status() const { return status_; }
  LeafIndex own_leaf() const { return state_.own_leaf; }
  const GroupContext& context() const { return state_.context; }
  const GroupTree& tree() const { return state_.tree; }
  const GroupConfig& config() const { return config_; }
  uint32_t member_count() const { return state_.tree.member_count(); }
  const std::shared_ptr<KeyValueStore>& store() const { return store_; }
  bool has_pending_commit() const { return pending_.has_value(); }
  // The store keys of every record the group keeps, for an owner that lets
  // the group go and erases them.
  std::vector<Bytes> record_keys() const;

  // MLS-Exporter of the current epoch; refused once Inactive.
  Result<SecretBytes> export_secret(ByteView label, ByteView context, size_t length) const;
  ByteView epoch_authenticator() const { return state_.secrets.epoch_authenticator.view(); }

  // Proposals sent as handshake messages (MLSMessage bytes); the group
  // keeps them for a commit by reference, within the epoch's bound on its
  // proposal queue (kMaxQueuedProposals, kMaxQueuedProposalBytes).
  Result<Bytes> propose_add(const KeyPackage& key_package);
  Result<Bytes> propose_remove(uint32_t leaf_index);
  Result<Bytes> propose_update();

  // A commit of the queued proposals (by reference, unless include_queued
  // is false) and `proposals` (by value), kept as the group's own pending
  // commit (PendingCommit) until merged or cleared. A path is included when
  // the proposals require one, or always with force_path.
  Result<CommitOutput> commit(std::vector<Proposal> proposals, bool force_path = false, bool include_queued = true);
  // Commits of exactly these Adds or Removes: proposals received earlier
  // stay queued for others' commits but are not carried.
  Result<CommitOutput> add_members(const std::vector<KeyPackage>& key_packages);
  Result<CommitOutput> remove_members(const std::vector<uint32_t>& leaf_indices);

  // Merges the own pending commit; drops it.
  Status merge_pending_commit();
  void clear_pending_commit();

  // An application message of the current epoch.
  Result<Bytes> protect_application(ByteView data, ByteView authenticated_data = {});

  // Refuses a message that its header alone rules out: this member is out
  // of the group, another protocol version or wire format, another group or
  // epoch, or a sender that may not send this content in the clear. Meant
  // for the header of a message not yet decoded (peek_header).
  Status screen(const MessageHeader& header) const;
  // Decrypts, authenticates and validates a PublicMessage or
  // PrivateMessage, screened first. Members' proposals are queued for
  // commits that name them, up to kMaxQueuedProposals and
  // kMaxQueuedProposalBytes per epoch; past that they are refused. A new
  // member's proposal is checked and handed back, never kept. A commit is
  // staged, not merged.
  Result<ProcessedMessage> process_message(MLSMessage message);
  // Moves the group to a staged commit's epoch, dropping any own pending
  // commit; a commit that removes this member leaves the group Inactive.
  Status merge_staged_commit(StagedCommit staged);

 private:
  Group() = default;

  Result<ProcessedMessage> process_commit(const AuthenticatedContent& content);
  Result<StagedCommit> stage_commit(const AuthenticatedContent& content, LeafIndex committer);
  // What can be told of a proposal from another member or an outsider
  // before any commit names it.
  Status check_arriving_proposal(const Proposal& proposal, const SenderMember* member) const;
  Result<Bytes> send_handshake(FramedContent content, const std::optional<Bytes>& confirmation_tag);
  Result<Bytes> send_proposal(Proposal proposal);
  // Keeps a proposal for commits that name it, within the epoch's bound.
  Status queue_proposal(QueuedProposal q);
  // The clock and the lifetime bound that new leaves are checked with.
  LeafPolicy leaf_policy() const;
  void enter_epoch(EpochState next);

  // The records of an epoch whose encoding can fail (input made them too
  // long), encoded before the group changes, so that a failure leaves the
  // group and its store as they were.
  struct EpochRecords {
    Bytes config;
    Bytes context;
    Bytes tree;
    SecretBytes keys;
  };
  Result<EpochRecords> encode_records(const EpochState& s) const;

  // Store writes.
  void persist_all(EpochRecords records);
  void persist_status();
  void persist_message_secrets();
  void persist_proposals();

  std::shared_ptr<KeyValueStore> store_;
  GroupConfig config_;
  EpochState state_;
  GroupStatus status_ = GroupStatus::kOperational;
  SignatureKeyPair signer_;
  std::optional<StagedCommit> pending_;
  std::vector<QueuedProposal> queue_;
  // Memory the queue holds (kMaxQueuedProposalBytes), and the queue's
  // references in their stored form, without the length prefix.
  size_t queue_memory_ = 0;
  Bytes queue_refs_wire_;
  std::set<ProposalRef> queued_refs_;
  // Leaf keys of this member's own Update proposals, by public key.
  std::map<Bytes, SecretBytes, BytesLess> update_keys_;
  PastResumptionPsks past_resumption_;
};

}  // namespace quendrel::mls
