// The receiving side of one MLS group, label and epoch: opens frames of any
// sender of that epoch, with one replay window per KID for the session's life
// and the keys of the most recently heard KIDs at hand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/out_buffer.h"
#include "common/result.h"
#include "sframe/group_exporter.h"
#include "sframe/key_cache.h"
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
  // The most KIDs a session opens frames of: one per 16-bit sender id, since
  // a KID of the epoch is the sender id over the epoch's low 16 bits (any
  // other form, bits above 31 included, is refused as of another epoch). A
  // key holder can send authentic frames under every one of them, and an
  // honest sender heard first after that still opens.
  static constexpr size_t kMaxKids = 65536;
  // The most senders whose keys a session keeps set up in cipher contexts
  // (about 1.2 KiB each, the AES key schedule and GHASH table most of it:
  // 300 KiB for a full cache, beside 9 MiB of windows when every sender is
  // heard; measured with a counting heap). A sender beyond them has its keys
  // derived again from the base key when its next frame comes (5 to 7
  // microseconds against about 0.7 for opening a 1,200-byte frame), so more active
  // senders than this stay correct, only slower; 256 is far above the senders
  // a media session decodes at once.
  static constexpr size_t kKeyCacheSize = 256;

  // Reads the group's current epoch once and derives the base key of label
  // in it ("MLS export failed: {}" on an exporter failure).
  static Result<SFrameSession> create(const GroupExporter& group, const CipherSuite& suite, ByteView label);
  // key_cache below kKeyCacheSize only for tests and fuzzing that reach
  // eviction quickly.
  SFrameSession(const CipherSuite& suite, const SecretBytes& base_key, uint64_t epoch, size_t key_cache = kKeyCacheSize);

  uint64_t epoch() const { return epoch_; }
  const CipherSuite& suite() const { return suite_; }

  // Opens one frame, writing the plaintext straight into out, and returns
  // the sender id. The associated data is metadata followed by the header as
  // it stands in the frame. A refused frame changes no replay window, leaves
  // no key behind, and leaves nothing readable in out.
  Result<uint32_t> decrypt_into(ByteView frame, ByteView metadata, OutBuffer& out);
  // The same into a new byte string.
  Result<Decrypted> decrypt(ByteView frame, ByteView metadata);

  // How many KIDs have a replay window; only KIDs with an opened frame do.
  size_t known_kids() const { return known_; }
  // How many KIDs have a keyed cipher context kept, and whether kid has.
  size_t cached_keys() const { return keys_.size(); }
  bool key_cached(uint64_t kid) const;

 private:
  // What a sender keeps for the session's life: its replay window, made when
  // its first frame opens, and where its keys stand in the cache.
  struct Sender {
    ReplayWindow window{0};
    KeyCache::Slot keys = KeyCache::kNone;
    bool heard = false;
  };
  // Senders are kept in chunks allocated on first use, so a session with a
  // few senders holds a few chunks and a full one a flat table.
  static constexpr size_t kChunk = 64;
  using Chunk = std::array<Sender, kChunk>;

  // The sender's entry once it has been heard, or null.
  Sender* find_sender(uint16_t id);
  const Sender* find_sender(uint16_t id) const;
  // The sender's entry, allocating its chunk if needed.
  Sender& add_sender(uint16_t id);

  // The KID's keys derived from the base key.
  KidKeys derive_keys(uint64_t kid) const;
  // Opens the sealed part of a frame under the KID's keys into out, setting
  // plaintext to its place there; false on a wrong tag, and out then holds
  // nothing readable. Plain values rather than a Result: this runs for every
  // frame, and a span returned through a Result's memory stalled the loads
  // after it.
  static bool open_frame(KidKeys& keys, uint64_t ctr, ByteView header, ByteView sealed, ByteView metadata,
                         OutBuffer& out, std::span<uint8_t>& plaintext);

  CipherSuite suite_;
  // The base key's HKDF-Extract, from which every KID's keys are expanded.
  SecretBytes kid_secret_;
  uint64_t epoch_;
  // kMaxKids / kChunk chunks once the first sender is heard.
  std::vector<std::unique_ptr<Chunk>> senders_;
  size_t known_ = 0;
  KeyCache keys_;
};

}  // namespace quendrel::sframe
