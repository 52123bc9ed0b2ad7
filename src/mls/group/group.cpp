/*
 * Creates, stores, reloads and advances one member's view of a group, keeping a key-value store in
 * step with the state in memory. create makes a one-member group at epoch 0 and writes all its
 * records. load reads those records back, checks them against one another, and rebuilds the
 * proposal queue, the kept resumption PSKs and the signer. Sending, queueing and status changes
 * write their records through the persist_* helpers as they happen. A merge encodes the next
 * epoch's records first, then enter_epoch erases the ended epoch's records and swaps the state in,
 * and persist_all writes the new records.
 */
#include "mls/group/group.h"

#include <algorithm>

#include <string>

#include "crypto/crypto.h"
#include "mls/crypto/hpke.h"
#include "mls/crypto/suite.h"
#include "mls/framing/content_signing.h"
#include "mls/framing/private_message_protection.h"
#include "mls/group/key_package_bundle.h"
#include "mls/group/stored_state.h"
#include "mls/limits.h"
#include "mls/schedule/transcript_hash.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

// Length in bytes of the random group id that create draws when it is given none.
constexpr size_t kGroupIdSize = 16;

RatchetLimits limits_of(const GroupConfig& c) {
  return RatchetLimits{c.out_of_order_tolerance, c.maximum_forward_distance};
}

// Path key pairs are filed per epoch and leaf, so enter_epoch can erase the ended epoch's pairs by
// key.
Bytes epoch_key_pairs_key(ByteView group_id, uint64_t epoch, LeafIndex leaf) {
  return record_key(record::kEpochKeyPairs, JsonKey().bytes(group_id).number(epoch).number(leaf.value));
}

// Each queued proposal is its own record; the ProposalQueueRefs record lists which of them form
// the queue.
Bytes queued_proposal_key(ByteView group_id, ByteView ref) {
  return record_key(record::kQueuedProposal, JsonKey().bytes(group_id).bytes(ref));
}

// Field order ref, sender, proposal; decode_queued reads the fields back in the same order.
void encode_queued(ByteWriter& w, const QueuedProposal& q) {
  encode(w, q.ref);
  encode(w, q.sender);
  encode(w, q.proposal);
}

// A proposal reference as the ProposalQueueRefs record holds it.
Bytes encoded_ref(const ProposalRef& ref) {
  ByteWriter w(ref.view().size() + 4);
  encode(w, ref);
  return w.take();
}

// The memory one queued proposal holds: its entry in the queue (twice, as a
// vector grown by doubling may hold room for as many again) with what its
// decoded proposal holds, its stored record under its key, and the
// bookkeeping around them (the store's map node, the reference in the
// references record and in the set of queued references).
size_t queued_memory(const QueuedProposal& q, size_t record_bytes, size_t key_bytes) {
  // Fixed allowance for bookkeeping: a proposal with a 300-byte record under a 60-byte key is
  // charged 2*sizeof(QueuedProposal) + heap_size + 300 + 60 + 256.
  constexpr size_t kBookkeeping = 256;
  return 2 * sizeof(QueuedProposal) + heap_size(q.proposal) + record_bytes + key_bytes + kBookkeeping;
}

Status decode_queued(ByteReader& r, QueuedProposal& q) {
  QTRY(decode(r, q.ref));
  QTRY(decode(r, q.sender));
  return decode(r, q.proposal);
}

}  // namespace

// The key holds the PSK id but no group id, so every group sharing this store sees the same PSK.
void store_external_psk(KeyValueStore& store, ByteView psk_id, ByteView psk) {
  store.put(record_key(record::kPsk, psk_id), Bytes(psk.begin(), psk.end()));
}

// ---- creation ----

Result<Group> Group::create(std::shared_ptr<KeyValueStore> store, const SignatureKeyPair& signer,
                            Credential credential, GroupConfig config, std::optional<Bytes> group_id) {
  // Only Ed25519 signers are taken, since the group's one cipher suite signs with that scheme.
  if (signer.signature_scheme != kEd25519Scheme) return make_error("signer scheme is not the suite's");
  Group g;
  g.store_ = std::move(store);
  g.config_ = config;
  g.signer_.private_key = signer.private_key;
  g.signer_.public_key = signer.public_key;
  g.signer_.signature_scheme = signer.signature_scheme;

  // The private half of this fresh HPKE pair is kept in the path keys at the own leaf's node.
  hpke::KeyPair enc = hpke::generate_key_pair();
  LeafNode leaf;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = std::move(credential);
  leaf.capabilities = default_capabilities();
  leaf.source = LeafNodeSource::kKeyPackage;
  leaf.lifetime = default_lifetime(wall_clock_now());
  // Signed as a key-package leaf, so no group id and a leaf index of 0 are passed, unlike
  // propose_update.
  QTRY(sign_leaf_node(leaf, signer.private_key.view(), {}, 0));

  EpochState& s = g.state_;
  LeafIndex own = s.tree.add_leaf(std::move(leaf));
  s.own_leaf = own;
  s.keys = PathKeys(own);
  s.keys.set(NodeIndex(own), std::move(enc.private_key), enc.public_key);

  GroupContext& ctx = s.context;
  ctx.version = kProtocolVersion;
  ctx.cipher_suite = kCipherSuite;
  ctx.group_id = group_id ? std::move(*group_id) : crypto::random_bytes(kGroupIdSize);
  ctx.epoch = 0;
  ctx.tree_hash = s.tree.root_hash();
  // Checked before the context is encoded, so a tree over the bound never reaches the key
  // schedule.
  QTRY(check_tree_size(s.tree));
  QTRY_ASSIGN(Bytes encoded_context, encode_group_context(ctx));

  // A new group's history is empty: a random init secret, no commit and no
  // PSK, and a confirmation tag over the empty transcript.
  SecretBytes init = crypto::random_secret(kHashSize);
  // No commit and no PSK have fed this epoch, so both inputs are the zero secret.
  EpochKeys keys = run_key_schedule(init.view(), zero_secret().view(), zero_secret().view(), encoded_context);
  s.secrets = std::move(keys.epoch);
  s.confirmation_tag = make_confirmation_tag(s.secrets.confirmation_key.view(), ctx.confirmed_transcript_hash);
  // The interim hash chains from the confirmed hash and the tag, the same step stage_commit takes
  // for each commit, so the next commit's transcript continues from here.
  s.interim_transcript_hash = next_interim_transcript_hash(ctx.confirmed_transcript_hash, s.confirmation_tag);
  // Done before anything is stored, so the EpochSecrets record that persist_all writes no longer
  // holds the encryption secret.
  start_secret_tree(s, limits_of(config));

  // Records are encoded before the first write, so an encoding failure leaves the store untouched.
  QTRY_ASSIGN(EpochRecords records, g.encode_records(s));
  store_signer(*g.store_, g.signer_);
  g.persist_all(std::move(records));
  return g;
}

// ---- loading ----

Result<std::optional<Group>> Group::load(std::shared_ptr<KeyValueStore> store, ByteView group_id,
                                         const GroupConfig& config) {
  auto state_raw = store->get(record_key(record::kGroupState, group_id));
  // A group with no state record is unknown to the store: this yields an empty optional, not an
  // error.
  if (!state_raw) return std::optional<Group>();
  // It holds a pending own commit's next epoch, secrets and all: wiped
  // however the load ends.
  const SecretBytes state_record(std::move(*state_raw));
  auto need = [&](std::string_view label) -> Result<Bytes> {
    auto v = store->get(record_key(label, group_id));
    if (!v) return make_error("missing " + std::string(label) + " record");
    return std::move(*v);
  };
  Group g;
  g.store_ = store;
  EpochState& s = g.state_;

  // The records come back from the host: each is read once, against what is
  // left of it, and must agree with the others (check_stored_state).
  QTRY_ASSIGN(Bytes config_raw, need(record::kJoinConfig));
  QTRY_ASSIGN(g.config_, tls::deserialize<GroupConfig>(config_raw));
  // Compared field by field, max_leaf_lifetime included, against the configuration the caller runs
  // with.
  if (g.config_ != config) return make_error("group runs another configuration");
  QTRY_ASSIGN(Bytes ctx_raw, need(record::kGroupContext));
  QTRY_ASSIGN(s.context, tls::deserialize<GroupContext>(ctx_raw));
  // Records filed under one group id must describe that group; otherwise the
  // loaded group would be saved, and looked for, under another id.
  if (!std::equal(s.context.group_id.begin(), s.context.group_id.end(), group_id.begin(), group_id.end()))
    return make_error("GroupContext record names another group");
  QTRY_ASSIGN(Bytes tree_raw, need(record::kTree));
  QTRY_ASSIGN(RatchetTree wire, deserialize_suite_tree(tree_raw));
  QTRY_ASSIGN(s.tree, GroupTree::from_wire(std::move(wire)));
  QTRY_ASSIGN(s.interim_transcript_hash, need(record::kInterimTranscriptHash));
  QTRY_ASSIGN(s.confirmation_tag, need(record::kConfirmationTag));
  QTRY_ASSIGN(Bytes secrets_raw, need(record::kEpochSecrets));
  // Set when any stored secrets still hold the encryption secret; at the end of the load it
  // triggers a rewrite of those records.
  bool older_secrets = false;
  {
    SecretBytes held(std::move(secrets_raw));
    QTRY_ASSIGN(s.secrets, decode_epoch_secrets(held.view()));
    older_secrets = holds_encryption_secret(held.view());
  }
  QTRY_ASSIGN(Bytes messages_raw, need(record::kMessageSecrets));
  {
    SecretBytes held(std::move(messages_raw));
    QTRY_ASSIGN(s.secret_tree, SecretTree::decode(held.view()));
  }
  QTRY_ASSIGN(Bytes own_raw, need(record::kOwnLeafNodeIndex));
  {
    ByteReader r(own_raw);
    QTRY(tls::read_u32(r, s.own_leaf.value));
    QTRY(tls::expect_end(r));
  }
  // The own leaf must be occupied as well as in range, because the signer lookup below reads its
  // signature key.
  if (!s.tree.contains(s.own_leaf) || !s.tree.leaf(s.own_leaf)) return make_error("own leaf is not in the tree");
  // Looked up under the loaded epoch and own leaf, so key pairs left from another epoch are never
  // picked up.
  auto keys_raw = store->get(epoch_key_pairs_key(group_id, s.context.epoch, s.own_leaf));
  if (!keys_raw) return make_error("missing EpochKeyPairs record");
  {
    SecretBytes held(std::move(*keys_raw));
    QTRY_ASSIGN(s.keys, tls::deserialize<PathKeys>(held.view()));
  }
  QTRY(check_stored_state(s, group_id, g.config_));

  {
    ByteReader r(state_record.view());
    // The state record is a status byte, a presence byte, then the pending epoch's encoding if
    // there is one, and nothing after; persist_status writes it in the same layout.
    uint8_t status = 0;
    QTRY(tls::read_u8(r, status));
    if (status > static_cast<uint8_t>(GroupStatus::kInactive)) return tls::undefined_enum();
    g.status_ = static_cast<GroupStatus>(status);
    bool has_pending = false;
    QTRY(tls::read_presence(r, has_pending));
    if (has_pending) {
      StagedCommit sc;
      // The start offset is remembered so the pending encoding's raw bytes can be kept as
      // sc.record without encoding it again.
      size_t at = r.position();
      bool older_next = false;
      QTRY(decode(r, sc.next, older_next));
      // Setting older_secrets makes persist_status below rewrite the state record with this new
      // encoding.
      if (older_next) {
        // Encoded again, without the next epoch's encryption secret.
        ByteWriter w;
        encode(w, sc.next);
        QTRY_ASSIGN(Bytes record, tls::finish(w));
        sc.record = SecretBytes(std::move(record));
        older_secrets = true;
      } else {
        sc.record = SecretBytes(r.consumed().subspan(at));
      }
      // An own commit of this group leads from this epoch to the next and
      // leaves this member where it is.
      Status pending = check_stored_state(sc.next, group_id, g.config_);
      if (!pending.ok()) return std::move(pending).error().wrap("pending commit: ");
      // For example, at epoch 7 the pending commit must lead to epoch 8 at the same own leaf.
      if (sc.next.context.epoch != s.context.epoch + 1 || sc.next.own_leaf != s.own_leaf) {
        return make_error("pending commit does not follow this epoch");
      }
      sc.group_id = s.context.group_id;
      sc.from_epoch = s.context.epoch;
      g.pending_ = std::move(sc);
    }
    QTRY(tls::expect_end(r));
  }
  // Status kPendingCommit must hold exactly when a pending commit was read, in either direction.
  if ((g.status_ == GroupStatus::kPendingCommit) != g.pending_.has_value()) {
    return make_error("pending commit does not match the group state");
  }

  // A missing references record means an empty queue.
  if (auto refs_raw = store->get(record_key(record::kProposalQueueRefs, group_id))) {
    ByteReader r(*refs_raw);
    std::vector<ProposalRef> refs;
    QTRY(tls::read_vector_of(
        r, refs, [](ByteReader& br, ProposalRef& b) { return decode(br, b); }, kMaxQueuedProposals,
        "proposal queue larger than its bound"));
    QTRY(tls::expect_end(r));
    // The encoded list is rebuilt from the decoded references, so later appends extend the same
    // encoding that persist_proposals writes.
    for (const ProposalRef& ref : refs) append(g.queue_refs_wire_, encoded_ref(ref));
    g.queue_.reserve(refs.size());
    for (const ProposalRef& ref : refs) {
      // Each record is read once: a list naming one record many times would
      // make one stored proposal cost its size over and over.
      if (!g.queued_refs_.insert(ref).second) return make_error("ProposalQueueRefs record names a proposal twice");
      const Bytes key = queued_proposal_key(group_id, ref.view());
      auto q_raw = store->get(key);
      if (!q_raw) return make_error("missing QueuedProposal record");
      ByteReader qr(*q_raw);
      QueuedProposal q;
      QTRY(decode_queued(qr, q));
      QTRY(tls::expect_end(qr));
      if (q.ref != ref) return make_error("QueuedProposal record filed under another reference");
      // Charged exactly as queue_proposal charges, so a reloaded queue meets the same bound it was
      // built under.
      g.queue_memory_ += queued_memory(q, q_raw->size(), key.size());
      g.queue_.push_back(std::move(q));
    }
    // The count is already capped by the vector read; the memory total can be judged only once
    // every record has been read.
    if (g.queue_.size() > kMaxQueuedProposals || g.queue_memory_ > kMaxQueuedProposalBytes) {
      return make_error("proposal queue larger than its bound");
    }
  }

  // The record is a vector of (u64 epoch, opaque PSK) pairs; the current epoch's own entry is
  // skipped, since its PSK is already in the epoch secrets.
  if (auto psks_raw = store->get(record_key(record::kResumptionPsk, group_id))) {
    SecretBytes held(std::move(*psks_raw));
    ByteReader r(held.view());
    ByteReader body;
    QTRY(tls::read_vector(r, body));
    QTRY(tls::expect_end(r));
    while (!body.empty()) {
      uint64_t e = 0;
      ByteView psk;
      QTRY(tls::read_u64(body, e));
      QTRY(tls::read_opaque_view(body, psk));
      if (psk.size() != kHashSize) return tls::bad_vector_length();
      if (e == s.context.epoch) continue;
      // Only ended epochs' secrets, and no more of them than are kept.
      if (e > s.context.epoch || g.past_resumption_.count(e) ||
          g.past_resumption_.size() == g.config_.resumption_psks_kept) {
        return make_error("ResumptionPsk record holds secrets the group does not keep");
      }
      g.past_resumption_[e] = SecretBytes(psk);
    }
  }

  const LeafNode* own = s.tree.leaf(s.own_leaf);
  auto signer = load_signer(*store, own->signature_key);
  if (!signer) return make_error("no signature key pair for the own leaf");
  // Filed under the leaf's public key, the pair must also sign for it, or
  // every commit of this member would carry a leaf no one accepts.
  auto public_key = crypto::ed25519_public(signer->private_key.view());
  if (!public_key.ok() || *public_key != own->signature_key) {
    return make_error("signature key pair does not match the own leaf");
  }
  g.signer_ = std::move(*signer);
  // persist_status writes the pending record re-encoded above, so the state record loses the
  // secret as well.
  if (older_secrets) {
    // Written before the encryption secret was deleted once used: the
    // records are written again without it (the store wipes what they held),
    // so that it leaves the store and every later state blob now, not at the
    // next epoch.
    store->put(record_key(record::kEpochSecrets, group_id), SecretBytes(encode_epoch_secrets(s.secrets)).expose());
    g.persist_status();
  }
  return std::optional<Group>(std::move(g));
}

// ---- store writes ----

Result<Group::EpochRecords> Group::encode_records(const EpochState& s) const {
  // Encodes the records that can fail to encode; merges call this before touching any state, so a
  // failure here changes neither memory nor the store.
  EpochRecords out;
  QTRY_ASSIGN(out.config, tls::serialize(config_));
  QTRY_ASSIGN(out.context, encode_group_context(s.context));
  QTRY_ASSIGN(out.tree, encode_group_tree(s.tree));
  QTRY_ASSIGN(Bytes keys, tls::serialize(s.keys));
  out.keys = SecretBytes(std::move(keys));
  return out;
}

// Some records are taken from state_ rather than from records, so this must run only after state_
// holds the epoch that records were encoded from.
void Group::persist_all(EpochRecords records) {
  KeyValueStore& st = *store_;
  const Bytes& gid = group_id();
  st.put(record_key(record::kJoinConfig, gid), std::move(records.config));
  st.put(record_key(record::kGroupContext, gid), std::move(records.context));
  st.put(record_key(record::kTree, gid), std::move(records.tree));
  st.put(record_key(record::kInterimTranscriptHash, gid), state_.interim_transcript_hash);
  st.put(record_key(record::kConfirmationTag, gid), state_.confirmation_tag);
  st.put(record_key(record::kEpochSecrets, gid), SecretBytes(encode_epoch_secrets(state_.secrets)).expose());
  {
    // The current epoch's first, then those of ended epochs still kept.
    ByteWriter w;
    // The current epoch comes first, then the ended epochs in ascending order; load skips the
    // entry whose epoch matches the current one.
    tls::write_vector(w, [&] {
      w.u64be(epoch());
      tls::write_opaque(w, state_.secrets.resumption_psk.view());
      for (const auto& [e, psk] : past_resumption_) {
        w.u64be(e);
        tls::write_opaque(w, psk.view());
      }
    });
    st.put(record_key(record::kResumptionPsk, gid), SecretBytes(w.take()).expose());
  }
  {
    ByteWriter w;
    w.u32be(state_.own_leaf.value);
    st.put(record_key(record::kOwnLeafNodeIndex, gid), w.take());
  }
  st.put(epoch_key_pairs_key(gid, epoch(), state_.own_leaf), records.keys.expose());
  persist_message_secrets();
  persist_proposals();
  persist_status();
}

// Writes the same layout that load reads: status, presence byte, then the pending commit's stored
// bytes.
void Group::persist_status() {
  ByteWriter w;
  w.u8(static_cast<uint8_t>(status_));
  w.u8(pending_ ? 1 : 0);
  if (pending_) w.bytes(pending_->record.view());
  SecretBytes value(w.take());
  store_->put(record_key(record::kGroupState, group_id()), value.expose());
}

// Called after each spent or marked key so the stored ratchet state matches the one in memory.
void Group::persist_message_secrets() {
  SecretBytes value(state_.secret_tree.encode());
  store_->put(record_key(record::kMessageSecrets, group_id()), value.expose());
}

void Group::persist_proposals() {
  // The references are kept encoded as they queue, so each new proposal
  // costs one copy of the record rather than encoding every reference again.
  ByteWriter w(queue_refs_wire_.size() + 4);
  // The length prefix is written ahead of the concatenated references that make up the record
  // body.
  tls::write_varint(w, queue_refs_wire_.size());
  w.bytes(queue_refs_wire_);
  store_->put(record_key(record::kProposalQueueRefs, group_id()), w.take());
}

Status Group::queue_proposal(QueuedProposal q) {
  // A reference already queued is accepted without change, so a proposal received twice is queued
  // once.
  if (queued_refs_.count(q.ref)) return {};
  ByteWriter w;
  encode_queued(w, q);
  // Kept at its size: the writer grows by doubling.
  QTRY_ASSIGN(Bytes record, tls::finish(w));
  record.shrink_to_fit();
  Bytes key = queued_proposal_key(group_id(), q.ref.view());
  // Members' proposals stay for commits that may name them, so one insider
  // could otherwise fill memory, the store and the state blob without end.
  const size_t memory = queued_memory(q, record.size(), key.size());
  // Written as a subtraction so the sum cannot overflow, which relies on queue_memory_ never
  // exceeding the bound: with a bound of 1000 and 900 used, a charge of 150 is refused because 150
  // > 100.
  if (queue_.size() >= kMaxQueuedProposals || memory > kMaxQueuedProposalBytes - queue_memory_) {
    return make_error(std::string(kProposalQueueFull));
  }
  queue_memory_ += memory;
  // The proposal record is stored before the references list is rewritten, so the list never names
  // a record that is absent.
  store_->put(std::move(key), std::move(record));
  append(queue_refs_wire_, encoded_ref(q.ref));
  queued_refs_.insert(q.ref);
  queue_.push_back(std::move(q));
  persist_proposals();
  return {};
}

// Gathers the keys of this group's records in its current epoch: the fixed per-group records, this
// epoch's key pairs, each queued proposal and each pending update key pair.
std::vector<Bytes> Group::record_keys() const {
  const Bytes& gid = group_id();
  std::vector<Bytes> keys;
  for (std::string_view label :
       {record::kJoinConfig, record::kGroupContext, record::kTree, record::kInterimTranscriptHash,
        record::kConfirmationTag, record::kEpochSecrets, record::kResumptionPsk, record::kOwnLeafNodeIndex,
        record::kMessageSecrets, record::kProposalQueueRefs, record::kGroupState}) {
    keys.push_back(record_key(label, gid));
  }
  keys.push_back(epoch_key_pairs_key(gid, epoch(), state_.own_leaf));
  for (const auto& q : queue_) keys.push_back(queued_proposal_key(gid, q.ref.view()));
  for (const auto& [pub, priv] : update_keys_) keys.push_back(record_key(record::kEncryptionKeyPair, pub));
  return keys;
}

// Erases the ended epoch's key pairs, queued proposals and update key pairs, but writes nothing
// for the new epoch; callers follow it with persist_all, which also rewrites the now-empty
// references list.
void Group::enter_epoch(EpochState next) {
  KeyValueStore& st = *store_;
  const Bytes gid = group_id();
  // Nothing of an ended epoch is kept.
  st.erase(epoch_key_pairs_key(gid, epoch(), state_.own_leaf));
  for (const auto& q : queue_) st.erase(queued_proposal_key(gid, q.ref.view()));
  for (const auto& [pub, priv] : update_keys_) st.erase(record_key(record::kEncryptionKeyPair, pub));
  queue_.clear();
  queue_memory_ = 0;
  queue_refs_wire_.clear();
  queued_refs_.clear();
  update_keys_.clear();
  if (config_.resumption_psks_kept > 0) {
    // The map is ordered by epoch, so begin() is the oldest: with 2 kept, holding {5,6} and
    // leaving epoch 7, it becomes {5,6,7} and then {6,7}.
    past_resumption_[epoch()] = state_.secrets.resumption_psk;
    while (past_resumption_.size() > config_.resumption_psks_kept) past_resumption_.erase(past_resumption_.begin());
  }
  // Moved in last, because the lines above still read the ended epoch's number, leaf and
  // resumption PSK from state_.
  state_ = std::move(next);
}

// ---- exporter ----

Result<SecretBytes> Group::export_secret(ByteView label, ByteView context, size_t length) const {
  if (status_ == GroupStatus::kInactive) return make_error("group is inactive");
  return mls::export_secret(state_.secrets, label, context, length);
}

// ---- sending ----

Result<Bytes> Group::send_handshake(FramedContent content, const std::optional<Bytes>& confirmation_tag) {
  // Every message this member sends is signed as a PrivateMessage; the confirmation tag is
  // attached after signing, as it lies outside the signed content.
  QTRY_ASSIGN(AuthenticatedContent ac,
              sign_content(WireFormat::kPrivateMessage, std::move(content), signer_.private_key.view(), state_.context));
  ac.auth.confirmation_tag = confirmation_tag;
  QTRY_ASSIGN(PrivateMessage pm, protect_private(ac, PrivateMessageKeys{state_.secret_tree, state_.secrets.sender_data_secret.view()},
                                                 config_.padding));
  // protect_private has taken a key from the secret tree, so the tree is persisted before the
  // message is returned.
  persist_message_secrets();
  MLSMessage m;
  m.message = std::move(pm);
  return tls::serialize(m);
}

Result<Bytes> Group::protect_application(ByteView data, ByteView authenticated_data) {
  if (status_ == GroupStatus::kInactive) return make_error("group is inactive");
  FramedContent fc;
  fc.group_id = group_id();
  fc.epoch = epoch();
  fc.sender = SenderMember{state_.own_leaf.value};
  fc.authenticated_data = Bytes(authenticated_data.begin(), authenticated_data.end());
  fc.content = ApplicationData{Bytes(data.begin(), data.end())};
  // Application data travels through the same path as a handshake, with no confirmation tag.
  return send_handshake(std::move(fc), std::nullopt);
}

Result<Bytes> Group::send_proposal(Proposal proposal) {
  if (status_ == GroupStatus::kInactive) return make_error("group is inactive");
  FramedContent fc;
  fc.group_id = group_id();
  fc.epoch = epoch();
  fc.sender = SenderMember{state_.own_leaf.value};
  // Copied, since the original proposal is moved into the queue once it has been sent.
  fc.content = proposal;
  QTRY_ASSIGN(AuthenticatedContent ac,
              sign_content(WireFormat::kPrivateMessage, std::move(fc), signer_.private_key.view(), state_.context));
  QTRY_ASSIGN(PrivateMessage pm, protect_private(ac, PrivateMessageKeys{state_.secret_tree, state_.secrets.sender_data_secret.view()},
                                                 config_.padding));
  persist_message_secrets();
  QTRY_ASSIGN(ProposalRef ref, proposal_ref(ac));
  // Own proposals are queued as well, under the reference of the signed content, so a commit can
  // name them.
  QTRY(queue_proposal(QueuedProposal{std::move(ref), std::move(proposal), SenderMember{state_.own_leaf.value}}));
  MLSMessage m;
  m.message = std::move(pm);
  return tls::serialize(m);
}

// Read fresh on each call, so leaf lifetimes are judged against the clock at the time of the
// check.
LeafPolicy Group::leaf_policy() const { return LeafPolicy{wall_clock_now(), config_.max_leaf_lifetime}; }

Result<Bytes> Group::propose_add(const KeyPackage& key_package) {
  QTRY_ASSIGN(GroupRequirements requirements, GroupRequirements::of(state_.context.extensions));
  // The same check receivers apply on arrival, run before sending an Add the group would refuse.
  QTRY(validate_key_package(key_package, requirements, leaf_policy()));
  Proposal p;
  p.body = Add{key_package};
  return send_proposal(std::move(p));
}

Result<Bytes> Group::propose_remove(uint32_t leaf_index) {
  // Refuses indexes outside the tree as well as blank leaves.
  if (leaf_index >= state_.tree.leaf_count() || !state_.tree.leaf(LeafIndex(leaf_index))) {
    return make_error("no member at leaf " + std::to_string(leaf_index));
  }
  Proposal p;
  p.body = Remove{leaf_index};
  return send_proposal(std::move(p));
}

Result<Bytes> Group::propose_update() {
  hpke::KeyPair enc = hpke::generate_key_pair();
  LeafNode leaf = *state_.tree.leaf(state_.own_leaf);
  leaf.encryption_key = enc.public_key;
  leaf.source = LeafNodeSource::kUpdate;
  // The lifetime and parent hash are cleared for an Update leaf, which is then signed bound to
  // this group and leaf.
  leaf.lifetime = {};
  leaf.parent_hash.clear();
  QTRY(sign_leaf_node(leaf, signer_.private_key.view(), group_id(), state_.own_leaf.value));
  // The new private key is stored under its public key and kept in update_keys_ until enter_epoch
  // erases it at the next epoch.
  store_->put(record_key(record::kEncryptionKeyPair, enc.public_key), enc.private_key.expose());
  update_keys_.emplace(enc.public_key, std::move(enc.private_key));
  Proposal p;
  p.body = Update{std::move(leaf)};
  return send_proposal(std::move(p));
}

// ---- own pending commit ----

Status Group::merge_pending_commit() {
  // With nothing pending this does nothing and reports success.
  if (!pending_) return {};
  // Encoded before pending_ is cleared, so a failure leaves the pending commit in place.
  QTRY_ASSIGN(EpochRecords records, encode_records(pending_->next));
  StagedCommit staged = std::move(*pending_);
  pending_.reset();
  status_ = GroupStatus::kOperational;
  enter_epoch(std::move(staged.next));
  persist_all(std::move(records));
  return {};
}

void Group::clear_pending_commit() {
  // Does nothing when neither a pending commit nor its status is set; otherwise clears both and
  // persists the status.
  if (!pending_ && status_ != GroupStatus::kPendingCommit) return;
  pending_.reset();
  status_ = GroupStatus::kOperational;
  persist_status();
}

Status Group::merge_staged_commit(StagedCommit staged) {
  if (status_ == GroupStatus::kInactive) return make_error("group is inactive");
  // A staged commit is merged only into the group and epoch it was staged from.
  if (staged.group_id != group_id() || staged.from_epoch != epoch()) {
    return make_error("commit was staged for another group or epoch");
  }
  if (staged.removes_self()) {
    pending_.reset();
    status_ = GroupStatus::kInactive;
    // The message key held by a self-removing commit is spent only now, at its merge.
    if (staged.key) {
      state_.secret_tree.mark_used(std::move(*staged.key));
      persist_message_secrets();
    }
    persist_status();
    return {};
  }
  // Encoded before any state changes, the same order merge_pending_commit follows.
  QTRY_ASSIGN(EpochRecords records, encode_records(staged.next));
  pending_.reset();
  status_ = GroupStatus::kOperational;
  enter_epoch(std::move(staged.next));
  persist_all(std::move(records));
  return {};
}

}  // namespace quendrel::mls
