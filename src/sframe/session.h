// The receiving side of one MLS group, label and epoch: opens frames of any
// sender of that epoch, with one replay window per KID for the session's life,
// the key and salt of every KID it has derived, and the keys of the most
// recently heard KIDs set up in cipher contexts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
  // 300 KiB for a full cache, beside 9 MiB of windows and 2.8 MiB of keys
  // and salts when every sender is heard; measured with a counting heap). A
  // sender beyond them has its key set up in a context again when its next
  // frame comes, from the key and salt the session keeps for every KID it
  // has derived (see KidSecret), so more active senders than this stay
  // correct, only slower; 256 is far above the senders a media session
  // decodes at once.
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
  // it stands in the frame. A refused frame changes no replay window, takes
  // no place in the key cache, keeps at most its KID's key and salt (see
  // KidSecret), and leaves nothing readable in out.
  Result<uint32_t> decrypt_into(ByteView frame, ByteView metadata, OutBuffer& out);
  // The same into a new byte string.
  Result<Decrypted> decrypt(ByteView frame, ByteView metadata);

  // How many KIDs have a replay window; only KIDs with an opened frame do.
  size_t known_kids() const { return known_; }
  // How many KIDs have their key and salt kept: every KID a frame came under
  // that passed the header, epoch and replay checks, opened or not.
  size_t derived_kids() const { return derived_; }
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

  // A KID's key and salt as the key schedule gives them. A KID's first frame
  // that passes the header, epoch and replay checks derives them, whether or
  // not it then opens, and they stay until the session goes (wiped then):
  // any later frame of the KID, also one whose keys left the cache, costs
  // only setting the key up in a cipher context again, never the key
  // schedule. So forged frames, under whatever KIDs of the epoch, make a
  // session run the key schedule at most kMaxKids times over its life and
  // keep at most kMaxKids of these (45 bytes each, 2.8 MiB for all of them).
  struct KidSecret {
    std::array<uint8_t, 32> key{};  // the suite's key size of it
    Nonce salt{};
    bool derived = false;

    KidSecret() = default;
    KidSecret(const KidSecret&) = delete;
    KidSecret& operator=(const KidSecret&) = delete;
    ~KidSecret() {
      secure_wipe(key.data(), key.size());
      secure_wipe(salt.data(), salt.size());
    }
  };
  using SecretChunk = std::array<KidSecret, kChunk>;

  // The sender's key and salt, derived and kept on its first call.
  const KidSecret& kid_secret(uint16_t id, uint64_t kid);
  // The spare context with secret's key set up in it.
  crypto::KeyedAead& keyed_spare(const KidSecret& secret);
  // Opens the sealed part of a frame under aead and nonce into out, setting
  // plaintext to its place there; false on a wrong tag, and out then holds
  // nothing readable. Plain values rather than a Result: this runs for every
  // frame, and a span returned through a Result's memory stalled the loads
  // after it.
  static bool open_frame(crypto::KeyedAead& aead, const Nonce& nonce, ByteView header, ByteView sealed,
                         ByteView metadata, OutBuffer& out, std::span<uint8_t>& plaintext);

  CipherSuite suite_;
  // The base key's HKDF-Extract, from which every KID's keys are expanded,
  // set up once as an HMAC key.
  crypto::KeyedHmac kid_secret_;
  uint64_t epoch_;
  // kMaxKids / kChunk chunks once the first sender is heard.
  std::vector<std::unique_ptr<Chunk>> senders_;
  size_t known_ = 0;
  // kMaxKids / kChunk chunks once the first KID is derived.
  std::vector<std::unique_ptr<SecretChunk>> secrets_;
  size_t derived_ = 0;
  // The context that a frame of a KID without a cached context is opened in,
  // its key set up anew for each such frame; when the frame opens, the
  // context with its key goes into the cache, and the next such frame makes
  // a new spare. Frames that fail to open thus allocate nothing, and only
  // frames that open (from key holders) take a place in the cache.
  std::optional<crypto::KeyedAead> spare_;
  KeyCache keys_;
};

}  // namespace quendrel::sframe
