/*
 * Implements the receiving side for one epoch. decrypt_into parses the header, accepts only KIDs
 * of this epoch, and checks the sender's replay window. It then opens the frame with the sender's
 * cached cipher context if there is one. Otherwise it derives the KID's key and salt once into a
 * chunked table, keys a spare context, and opens with that. Only after a frame opens does it
 * create or advance the window and move the spare into the LRU key cache, clearing the slot of any
 * sender that gets evicted. The replay check comes before opening and the record after it, so a
 * frame that fails to open uses up no counter.
 */
#include "sframe/session.h"

#include <algorithm>
#include <array>
#include <utility>

#include "sframe/error.h"
#include "sframe/header.h"

namespace quendrel::sframe {

Result<SFrameSession> SFrameSession::create(const GroupExporter& group, const CipherSuite& suite, ByteView label) {
  // The epoch is read once, and the session serves only KIDs of that epoch.
  uint64_t epoch = group.epoch();
  QTRY_ASSIGN(SecretBytes base_key, derive_base_key(group, label, epoch));
  return SFrameSession(suite, base_key, epoch);
}

// The extract is done once and set up as an HMAC key for all later KID expansions. The cache never
// holds more than kKeyCacheSize contexts.
SFrameSession::SFrameSession(const CipherSuite& suite, const SecretBytes& base_key, uint64_t epoch, size_t key_cache)
    : suite_(suite),
      kid_secret_(crypto::KeyedHmac::make(suite.hash, extract_kid_secret(base_key.view(), suite).view())),
      epoch_(epoch),
      keys_(std::min(key_cache, kKeyCacheSize)) {}

Result<uint32_t> SFrameSession::decrypt_into(ByteView frame, ByteView metadata, OutBuffer& out) {
  Header h;
  const size_t header_size = read_header(frame, h);
  // The failure reads "invalid SFrame header: buffer with size N is too small", where N is the
  // whole frame's length.
  if (header_size == 0) return invalid_header(header_too_short(frame.size()).message);
  const auto [kid, ctr] = h;
  const ByteView header = frame.first(header_size);

  // Within the epoch a KID names one 16-bit sender and nothing else.
  if (!kid_in_epoch(kid, epoch_)) return unknown_kid(kid);
  const uint16_t id = static_cast<uint16_t>(kid_sender(kid));

  Sender* known = find_sender(id);
  // This only checks the window; it is recorded only after the frame has opened.
  if (known != nullptr && !known->window.check(ctr)) return replay_detected(kid, ctr);

  const ByteView sealed = frame.subspan(header_size);
  // open_frame subtracts kTagSize from this size, so anything shorter is refused here first.
  if (sealed.size() < kTagSize) return decrypt_failed();

  if (known != nullptr && known->keys != KeyCache::kNone) {
    KidKeys& keys = keys_.keys(known->keys);
    std::span<uint8_t> plaintext;
    if (!open_frame(keys.aead, keys.salt.nonce(ctr), header, sealed, metadata, out, plaintext)) {
      return decrypt_failed();
    }
    // The plaintext is already in out, so a refused counter has it wiped before the error returns.
    if (!known->window.record(ctr)) {
      secure_wipe(plaintext.data(), plaintext.size());
      return replay_detected(kid, ctr);
    }
    // Marks this sender's context as the most recently used, so it is the last to be evicted.
    keys_.touch(known->keys);
    return id;
  }

  // The KID comes from an unauthenticated header. Its key and salt are kept
  // from its first frame on (see KidSecret), but a context and a replay
  // window only once a frame under it has opened: forged frames cost a
  // bounded table and a key set up, and only key holders can push other
  // senders' contexts out of the cache.
  const KidSecret& secret = kid_secret(id, kid);
  // The one spare context is rekeyed for each miss; it is never stored anywhere until a frame
  // opens.
  crypto::KeyedAead& aead = keyed_spare(secret);
  std::span<uint8_t> plaintext;
  if (!open_frame(aead, frame_nonce(secret.salt, ctr), header, sealed, metadata, out, plaintext)) {
    return decrypt_failed();
  }
  // The sender's first opened frame starts its window at ctr. Setting heard makes find_sender
  // return it from now on.
  if (known == nullptr) {
    known = &add_sender(id);
    known->window = ReplayWindow(ctr);
    known->heard = true;
    ++known_;
  } else if (!known->window.record(ctr)) {
    secure_wipe(plaintext.data(), plaintext.size());
    return replay_detected(kid, ctr);
  }
  // The spare moves into the cache, and resetting it makes the next miss build a fresh context.
  const KeyCache::Placed placed = keys_.put(id, KidKeys{Salt(secret.salt), std::move(*spare_)});
  spare_.reset();
  // The evicted sender keeps its window but loses its slot, so its next frame takes the slow path
  // again.
  if (placed.evicted) find_sender(*placed.evicted)->keys = KeyCache::kNone;
  known->keys = placed.slot;
  return id;
}

bool SFrameSession::open_frame(crypto::KeyedAead& aead, const Nonce& nonce, ByteView header, ByteView sealed,
                               ByteView metadata, OutBuffer& out, std::span<uint8_t>& plaintext) {
  // The plaintext is as long as the sealed bytes minus the tag.
  plaintext = out.take(sealed.size() - kTagSize);
  const std::array<ByteView, 2> aad{metadata, header};
  return aead.open(nonce, aad, sealed, plaintext);
}

const SFrameSession::KidSecret& SFrameSession::kid_secret(uint16_t id, uint64_t kid) {
  // The table of chunk pointers is made on first use, and each chunk on the first KID that falls
  // into it.
  if (secrets_.empty()) secrets_.resize(kMaxKids / kChunk);
  std::unique_ptr<SecretChunk>& chunk = secrets_[id / kChunk];
  if (!chunk) chunk = std::make_unique<SecretChunk>();
  KidSecret& s = (*chunk)[id % kChunk];
  // A KID's key and salt are derived at most once in the session; derived_ counts how many have
  // been.
  if (!s.derived) {
    // Only the suite's key size of the key buffer is filled and later read.
    expand_key_salt_into(kid_secret_, kid, suite_, std::span(s.key).first(suite_.key_size), s.salt);
    s.derived = true;
    ++derived_;
  }
  return s;
}

crypto::KeyedAead& SFrameSession::keyed_spare(const KidSecret& secret) {
  const ByteView key(secret.key.data(), suite_.key_size);
  // The first miss makes the context; later misses rekey the same one. A failure in either case
  // ends the process.
  if (!spare_) {
    auto made = crypto::KeyedAead::make(suite_.aead, key);
    if (!made.ok()) fatal("sframe: key of the wrong size for its suite");
    spare_.emplace(std::move(made).value());
  } else if (!spare_->rekey(key)) {
    fatal("sframe: a cipher context refused a key of its suite's size");
  }
  return *spare_;
}

SFrameSession::Sender* SFrameSession::find_sender(uint16_t id) {
  return const_cast<Sender*>(std::as_const(*this).find_sender(id));
}

const SFrameSession::Sender* SFrameSession::find_sender(uint16_t id) const {
  if (senders_.empty()) return nullptr;
  const Chunk* chunk = senders_[id / kChunk].get();
  if (chunk == nullptr) return nullptr;
  const Sender& s = (*chunk)[id % kChunk];
  // A slot whose sender has not yet opened a frame counts as absent.
  return s.heard ? &s : nullptr;
}

SFrameSession::Sender& SFrameSession::add_sender(uint16_t id) {
  if (senders_.empty()) senders_.resize(kMaxKids / kChunk);
  std::unique_ptr<Chunk>& chunk = senders_[id / kChunk];
  if (!chunk) chunk = std::make_unique<Chunk>();
  return (*chunk)[id % kChunk];
}

// This reports whether a frame of kid would take the fast path through a cached context.
bool SFrameSession::key_cached(uint64_t kid) const {
  if (!kid_in_epoch(kid, epoch_)) return false;
  const Sender* s = find_sender(static_cast<uint16_t>(kid_sender(kid)));
  return s != nullptr && s->keys != KeyCache::kNone;
}

Result<Decrypted> SFrameSession::decrypt(ByteView frame, ByteView metadata) {
  Decrypted d;
  BytesOut out(d.plaintext);
  // On success, the 16-bit sender id taken from the KID goes into the result.
  QTRY_ASSIGN(d.sender_id, decrypt_into(frame, metadata, out));
  return d;
}

}  // namespace quendrel::sframe
