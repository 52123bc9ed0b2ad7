// The receiving side of one MLS group, label and epoch: opens frames of any
// sender of that epoch, with one replay window per KID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "common/bytes.h"
#include "common/out_buffer.h"
#include "common/result.h"
#include "crypto/keyed_hash.h"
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
  // The most KIDs a session keeps a key and a replay window for. Every key
  // holder can send authentic frames under any KID of the epoch, so without a
  // bound one member could grow the session by a key and a window per frame.
  // An honest sender uses one KID per session: 32768 is one for every member
  // of the largest group the library admits. A kept KID costs about 1.4 KiB
  // (its cipher context most of it), a full session about 44 MiB. A frame
  // under a further KID is refused as "unknown KID" and changes nothing; the
  // KIDs already kept go on opening as before.
  static constexpr size_t kMaxKids = 32768;

  // Reads the group's current epoch once and derives the base key of label
  // in it ("MLS export failed: {}" on an exporter failure).
  static Result<SFrameSession> create(const GroupExporter& group, const CipherSuite& suite, ByteView label);
  // max_kids below kMaxKids only for tests that reach the bound quickly.
  SFrameSession(const CipherSuite& suite, SecretBytes base_key, uint64_t epoch, size_t max_kids = kMaxKids);

  uint64_t epoch() const { return epoch_; }
  const CipherSuite& suite() const { return suite_; }

  // Opens one frame, writing the plaintext straight into out, and returns
  // the sender id. The associated data is metadata followed by the header as
  // it stands in the frame. A refused frame changes no replay window, leaves
  // no key behind, and leaves nothing readable in out.
  Result<uint32_t> decrypt_into(ByteView frame, ByteView metadata, OutBuffer& out);
  // The same into a new byte string.
  Result<Decrypted> decrypt(ByteView frame, ByteView metadata);

  // How many KIDs have a derived key kept; only KIDs with an opened frame do.
  size_t cached_keys() const { return kids_.size(); }

 private:
  // A KID's salt, its key set up in a cipher context, and its replay window,
  // all made when its first frame opens.
  struct KidState {
    Salt salt;
    crypto::KeyedAead aead;
    ReplayWindow window;
  };

  // Keys, context and a window that ends at the KID's first CTR with it
  // marked; kept only if that frame opens.
  KidState new_kid(uint64_t kid, uint64_t first_ctr) const;

  // Opens the sealed part of a frame under the KID's key into out; on a
  // wrong tag out holds nothing readable. The plaintext's place in out.
  static Result<std::span<uint8_t>> open_frame(KidState& state, uint64_t ctr, ByteView header, ByteView sealed,
                                               ByteView metadata, OutBuffer& out);

  CipherSuite suite_;
  SecretBytes base_key_;
  uint64_t epoch_;
  size_t max_kids_;
  // The kept KID's state, from the cache of the last KID that opened a frame
  // or from the table; null when the KID has none.
  KidState* find_kid(uint64_t kid);

  // Keyed: KIDs come from unauthenticated headers.
  std::unordered_map<uint64_t, KidState, crypto::PeerIdHash<uint64_t>> kids_;
  // Frames of one sender come one after another: the last KID that opened a
  // frame is kept at hand, so most frames skip the keyed hash and the bucket
  // search. Entries of kids_ are never erased and a node-based map moves its
  // entries neither when it grows nor when it is moved, so the pointer stays
  // valid for the session's life.
  uint64_t last_kid_ = 0;
  KidState* last_ = nullptr;
};

}  // namespace quendrel::sframe
