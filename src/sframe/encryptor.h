// The sending side: one counter and one key per (SFrame session, sender) pair,
// shared by every encryptor handle the host makes for that pair.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.h"
#include "common/out_buffer.h"
#include "common/result.h"
#include "sframe/group_exporter.h"
#include "sframe/key_schedule.h"
#include "sframe/suite.h"

namespace quendrel::sframe {

// On cache lines of its own: every frame writes the state's mutex and
// counter, and the states of different senders are made one after another,
// often for different threads.
class alignas(64) EncryptorState {
 public:
  // The last CTR a state may use; after it the state stays exhausted.
  static constexpr uint64_t kLimit = std::numeric_limits<uint64_t>::max();

  // The key lives on only inside the keyed cipher context; the caller's
  // KidKey wipes itself when it goes.
  EncryptorState(const CipherSuite& suite, uint64_t kid, const KidKey& keys)
      : kid_(kid), salt_(keys.salt.view()), aead_(keyed_aead(keys, suite)) {}
  EncryptorState(const EncryptorState&) = delete;
  EncryptorState& operator=(const EncryptorState&) = delete;

  // Draws the next CTR and seals one frame under it: header, ciphertext and
  // tag, written straight into out. CTRs are handed out once each; the frame
  // with CTR kLimit is still made, every later one fails with "counter
  // exhausted ...". A CTR stays used even if sealing fails. Handles of one
  // pair may call this on different threads: the state's mutex serialises
  // the counter and the one keyed cipher context.
  Status seal_frame(ByteView payload, ByteView metadata, OutBuffer& out);

  // Moves the counter, as if `next` frames had been made; only for tests
  // that reach exhaustion without 2^64 frames.
  void skip_to_for_testing(uint64_t next);

 private:
  // The next CTR, or none once exhausted; under mu_.
  std::optional<uint64_t> draw_counter();

  const uint64_t kid_;
  const Salt salt_;  // wiped with the state

  std::mutex mu_;
  crypto::KeyedAead aead_;  // guarded by mu_; wiped and freed with the state
  uint64_t counter_ = 0;    // guarded by mu_
  bool exhausted_ = false;  // guarded by mu_
};

// What the encryptor index keeps per (session, sender) pair, and what each
// encryptor handle holds: a reference to the shared state and its KID.
struct EncryptorEntry {
  std::shared_ptr<EncryptorState> state;
  uint64_t kid = 0;
};
using SFrameEncryptor = EncryptorEntry;

// A fresh state (counter 0) for sender_id under the base key of epoch.
EncryptorEntry create_encryptor(ByteView base_key, uint64_t epoch, uint32_t sender_id, const CipherSuite& suite);

// What a create for a pair not yet in the index derives: the group's current
// epoch is read once, here, and the encryptor keeps its KID and key for life.
// Fails with "MLS export failed: {}".
Result<EncryptorEntry> new_encryptor(const GroupExporter& group, ByteView label, uint32_t sender_id,
                                     const CipherSuite& suite);
// The same for a pair of a session made in session_epoch, refused (as
// epoch_mismatch) unless the group is still in that epoch. A session's pairs
// are its counters: one of an older session under the current epoch's key
// would count from 0 beside the current session's own counter for the same
// sender, and the two streams would repeat each other's nonces.
Result<EncryptorEntry> new_encryptor_in(const GroupExporter& group, uint64_t session_epoch, ByteView label,
                                        uint32_t sender_id, const CipherSuite& suite);

// Header, ciphertext and tag of one frame, written straight into out. The
// associated data is metadata followed by the header; the metadata itself is
// not sent.
Status sframe_encrypt_into(const SFrameEncryptor& enc, ByteView payload, ByteView metadata, OutBuffer& out);
// The same into a new byte string.
Result<Bytes> sframe_encrypt(const SFrameEncryptor& enc, ByteView payload, ByteView metadata);

}  // namespace quendrel::sframe
