// The keyed cipher contexts of a receiving session's most recently used
// senders. A context (the expanded AES key and GHASH table) is the large
// part of what a sender needs and can be derived again from the base key at
// any time, so only a bounded number are kept; a sender's replay window,
// which cannot be rebuilt, lives elsewhere for the whole session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/keyed_aead.h"
#include "sframe/key_schedule.h"

namespace quendrel::sframe {

// A KID's salt and its key set up in a cipher context: what opening a frame
// under it takes.
struct KidKeys {
  Salt salt;
  crypto::KeyedAead aead;
};

// Least recently used first out. Slots are named by a 16-bit index that the
// owner keeps beside each sender; a slot's keys are wiped (salt) and freed
// with their context wiped (key) when another sender's keys take the slot,
// and when the cache goes. Not thread-safe: its owner serialises every call.
class KeyCache {
 public:
  using Slot = uint16_t;
  static constexpr Slot kNone = 0xFFFF;

  // capacity is between 1 and kNone slots.
  explicit KeyCache(size_t capacity);

  size_t size() const { return slots_.size(); }

  KidKeys& keys(Slot s) { return slots_[s].keys; }
  uint16_t sender(Slot s) const { return slots_[s].sender; }

  // Marks the slot as the most recently used.
  void touch(Slot s) {
    if (s != newest_) {
      unlink(s);
      link_newest(s);
    }
  }

  struct Placed {
    Slot slot;
    // The sender whose keys gave way, so that its owner forgets the slot.
    std::optional<uint16_t> evicted;
  };
  // Keeps sender's keys as the most recently used. When the cache is full
  // they take the least recently used slot.
  Placed put(uint16_t sender, KidKeys keys);

 private:
  struct Entry {
    KidKeys keys;
    uint16_t sender;
    Slot newer = kNone;
    Slot older = kNone;
  };

  void unlink(Slot s);
  void link_newest(Slot s);

  size_t capacity_;
  std::vector<Entry> slots_;
  Slot newest_ = kNone;
  Slot oldest_ = kNone;
};

}  // namespace quendrel::sframe
