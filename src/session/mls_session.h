// One member's side of one MLS group: the group, its signer and credential,
// the key-value store the group keeps its records in, and the slot for one
// commit received from another member and not yet merged.
//
// Every operation runs under the owner's lock (the session's registry cell
// mutex); none takes a lock of its own beyond the store's. Failures are
// Result values whose Error text is the session error's display
// (session/mls_session_error.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto/labeled.h"
#include "mls/group/group.h"
#include "mls/group/signer.h"
#include "mls/messages/credential.h"
#include "mls/messages/key_package.h"
#include "mls/storage/key_value_store.h"
#include "session/frame_keys.h"
#include "session/mls_session_error.h"

namespace quendrel::session {

// The member's own key package, kept beside the session for export only; the
// store holds the same private keys for joining. Private keys wipe themselves.
struct OwnKeyPackage {
  mls::KeyPackage key_package;
  SecretBytes private_init_key;
  SecretBytes private_encryption_key;
};

// What process_message found. The C result is the value plus one.
enum class ProcessedKind : uint8_t { kCommitHeld = 0, kApplication = 1, kProposal = 2, kExternalJoinProposal = 3 };

// Key kinds are stream types: 0 control, 1 audio, 2 text, 3 signal.
inline constexpr size_t kFrameKeySize = 32;
// The longest label export_raw takes: the exporter carries it in a vector
// behind "MLS 1.0 ". A longer one is refused ("export_raw: exporter label
// longer than 1073741815 bytes").
inline constexpr size_t kMaxExporterLabel = mls::kMaxExportLabel;

struct AddResult {
  Bytes commit;   // MLSMessage
  Bytes welcome;  // MLSMessage
};

class MlsSession {
 public:
  struct Created;

  // A new one-member group for the identity, with the member's key package.
  static Result<Created> create(ByteView identity);
  // A session from an exported state blob (session/state_blob.h).
  static Result<MlsSession> restore_state(ByteView blob);

  MlsSession(MlsSession&&) = default;
  MlsSession& operator=(MlsSession&&) = default;

  // ---- reading ----
  uint64_t epoch() const { return group_.epoch(); }
  const Bytes& group_id() const { return group_.group_id(); }
  mls::GroupStatus status() const { return group_.status(); }
  bool holds_received_commit() const { return pending_received_commit_.has_value(); }
  uint32_t member_count() const { return group_.member_count(); }
  const Bytes& identity() const { return identity_; }
  const mls::SignatureKeyPair& signer() const { return signer_; }
  const mls::Credential& credential() const { return credential_; }
  const mls::KeyValueStore& store() const { return *store_; }

  // ---- exporter and frame seal ----
  // The exporter's output, derived afresh on every call.
  Result<SecretBytes> export_secret(uint8_t key_kind) const;
  Result<SecretBytes> export_raw(ByteView label, ByteView context, size_t length) const;
  // ChaCha20-Poly1305; nonce = seq big-endian then eight zero bytes; no AAD.
  // The key is export_secret(stream_type), derived once per epoch (FrameKeys).
  Result<Bytes> seal(uint8_t stream_type, uint32_t seq, ByteView plaintext);
  // The same into out, which holds exactly plaintext.size() + 16 bytes.
  Status seal_into(uint8_t stream_type, uint32_t seq, ByteView plaintext, std::span<uint8_t> out);
  Result<Bytes> open(uint8_t stream_type, uint32_t seq, ByteView sealed);
  // The same into out, resized to the plaintext once the key and the size
  // have passed; wiped on a failed open.
  Status open_into(uint8_t stream_type, uint32_t seq, ByteView sealed, Bytes& out);
  // How many stream types have their key of the current epoch kept.
  size_t frame_keys_held() const { return frame_keys_.held(); }

  // ---- joining and receiving ----
  Status accept_welcome(ByteView welcome);
  Result<ProcessedKind> process_message(ByteView message);

  // ---- merging ----
  Status merge_staged();
  Status clear_pending_commit();

  // ---- membership ----
  Result<AddResult> add_members(const std::vector<mls::KeyPackage>& key_packages);
  Result<Bytes> invite(const std::vector<mls::KeyPackage>& key_packages);
  Result<Bytes> remove_members(const std::vector<uint32_t>& leaf_indices);

  // ---- state blob ----
  Result<Bytes> export_state() const;

 private:
  MlsSession(mls::Group group, std::shared_ptr<mls::KeyValueStore> store, mls::SignatureKeyPair signer,
             mls::Credential credential, Bytes identity)
      : group_(std::move(group)),
        store_(std::move(store)),
        signer_(std::move(signer)),
        credential_(std::move(credential)),
        identity_(std::move(identity)) {}

  // The frame key of a stream type for sealing plaintext_size bytes: the
  // key's failure first, then the cipher's length limit.
  Result<crypto::KeyedAead*> sealing_key(uint8_t stream_type, size_t plaintext_size);

  // The frame keys belong to group_'s epoch: every change of group_ that
  // may move it wipes them (merge_staged, clear_pending_commit,
  // accept_welcome).
  mls::Group group_;
  FrameKeys frame_keys_;
  std::shared_ptr<mls::KeyValueStore> store_;
  std::optional<mls::StagedCommit> pending_received_commit_;
  mls::SignatureKeyPair signer_;
  mls::Credential credential_;
  Bytes identity_;
};

struct MlsSession::Created {
  MlsSession session;
  OwnKeyPackage key_package;
};

// RFC 9420 wire form of a bare KeyPackage, for qel_mls_export_key_package.
Result<Bytes> encode_key_package(const mls::KeyPackage& key_package);
// One bare KeyPackage, every byte of the input and at most 2^30 - 1 bytes;
// the error is the decoder's description, for "kp parse: {}".
Result<mls::KeyPackage> decode_key_package(ByteView bytes);
// Signatures, leaf rules and lifetime against the wall clock; the error is
// the description, for "kp validate: {}".
Status validate_key_package(const mls::KeyPackage& key_package);

}  // namespace quendrel::session
