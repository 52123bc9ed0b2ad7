// The group's key-value store: byte-string keys to byte-string values behind
// a read-write lock. Everything a group needs to be loaded back lives here,
// so a store copied out and in again yields the same group.
//
// Record keys are a label, the record's own key as JSON text, and the
// format version 1 as two big-endian bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace quendrel::mls {

// Byte-wise order of byte strings (shorter first on a common prefix).
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const noexcept;
};

class KeyValueStore {
 public:
  using Map = std::map<Bytes, Bytes, BytesLess>;

  KeyValueStore() = default;
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;
  // Every value is wiped before its memory goes: on destruction, when put
  // overwrites it, when erase drops it and when replace swaps the map.
  ~KeyValueStore();

  // A copy of a value; one that holds a secret is the caller's to wipe.
  std::optional<Bytes> get(ByteView key) const;
  void put(Bytes key, Bytes value);
  void erase(ByteView key);

  // The whole map (copies, the caller's to wipe), for a state export; and
  // its replacement on restore.
  Map snapshot() const;
  void replace(Map entries);
  size_t size() const;

  // Runs f(const Map&) under the read lock, for callers that write the map
  // out without copying it.
  template <class F>
  void read_all(F&& f) const {
    std::shared_lock lock(mu_);
    f(entries_);
  }

 private:
  mutable std::shared_mutex mu_;
  Map entries_;
};

// Record labels.
namespace record {
inline constexpr std::string_view kGroupState = "GroupState";
inline constexpr std::string_view kGroupContext = "GroupContext";
inline constexpr std::string_view kTree = "Tree";
inline constexpr std::string_view kInterimTranscriptHash = "InterimTranscriptHash";
inline constexpr std::string_view kConfirmationTag = "ConfirmationTag";
inline constexpr std::string_view kEpochSecrets = "EpochSecrets";
inline constexpr std::string_view kMessageSecrets = "MessageSecrets";
inline constexpr std::string_view kResumptionPsk = "ResumptionPsk";
inline constexpr std::string_view kOwnLeafNodeIndex = "OwnLeafNodeIndex";
inline constexpr std::string_view kJoinConfig = "MlsGroupJoinConfig";
inline constexpr std::string_view kEpochKeyPairs = "EpochKeyPairs";
inline constexpr std::string_view kEncryptionKeyPair = "EncryptionKeyPair";
inline constexpr std::string_view kQueuedProposal = "QueuedProposal";
inline constexpr std::string_view kProposalQueueRefs = "ProposalQueueRefs";
inline constexpr std::string_view kPsk = "Psk";
inline constexpr std::string_view kKeyPackage = "KeyPackage";
inline constexpr std::string_view kSignatureKeyPair = "SignatureKeyPair";
}  // namespace record

// Builds the JSON text of a record's own key: byte strings as arrays of
// numbers, integers in decimal, several parts as an array.
class JsonKey {
 public:
  JsonKey& bytes(ByteView v);
  JsonKey& number(uint64_t v);
  // One part is written bare, several as a JSON array.
  std::string text() const;

 private:
  std::vector<std::string> parts_;
};

Bytes record_key(std::string_view label, const JsonKey& key);
// The common case of a record keyed by one byte string (a group id).
Bytes record_key(std::string_view label, ByteView key);

}  // namespace quendrel::mls
