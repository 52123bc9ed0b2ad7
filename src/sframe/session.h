// The receiving side of one MLS group, label and epoch: opens frames of any
// sender of that epoch, with one replay window per KID.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "common/bytes.h"
#include "common/result.h"
#include "sframe/group_exporter.h"
#include "sframe/key_schedule.h"
#include "sframe/replay_window.h"
#include "sframe/suite.h"

namespace quendrel::sframe {

struct Decrypted {
  Bytes plaintext;
  uint32_t sender_id = 0;
};

// Not thread-safe: its owner serialises every call (the registry cell's lock),
// which makes check, open and record of one frame atomic.
class SFrameSession {
 public:
  // Reads the group's current epoch once and derives the base key of label
  // in it ("MLS export failed: {}" on an exporter failure).
  static Result<SFrameSession> create(const GroupExporter& group, const CipherSuite& suite, ByteView label);
  SFrameSession(const CipherSuite& suite, SecretBytes base_key, uint64_t epoch);

  uint64_t epoch() const { return epoch_; }
  const CipherSuite& suite() const { return suite_; }

  // The plaintext and the sender id of one frame. The associated data is
  // metadata followed by the header as it stands in the frame. A refused
  // frame changes no replay window and leaves no key behind.
  Result<Decrypted> decrypt(ByteView frame, ByteView metadata);

  // How many KIDs have a derived key kept; only KIDs with an opened frame do.
  size_t cached_keys() const { return keys_.size(); }

 private:
  CipherSuite suite_;
  SecretBytes base_key_;
  uint64_t epoch_;
  std::unordered_map<uint64_t, KidKey> keys_;
  std::unordered_map<uint64_t, ReplayWindow> windows_;
};

}  // namespace quendrel::sframe
