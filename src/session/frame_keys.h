// The frame keys of one MLS session's current epoch, one per stream type,
// each derived from the group's exporter on first use in the epoch and kept
// set up in a cipher context. Every frame of a stream type in an epoch uses
// the same key, so deriving it per frame only repeats the exporter's work.
//
// The session wipes the keys whenever its group may have moved (a merge, a
// clear, a Welcome that replaces the group); each key also remembers its
// epoch and is derived anew if the group's epoch ever differs. A restored
// session starts with none, and a destroyed one takes them along, wiped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/result.h"
#include "crypto/keyed_aead.h"

namespace quendrel::session {

class FrameKeys {
 public:
  FrameKeys() = default;
  // A moved-from set holds no keys (not even emptied contexts).
  FrameKeys(FrameKeys&& o) noexcept : slots_(std::move(o.slots_)) { o.wipe(); }
  FrameKeys& operator=(FrameKeys&& o) noexcept {
    if (this != &o) {
      slots_ = std::move(o.slots_);
      o.wipe();
    }
    return *this;
  }

  // The key of `kind` (a stream type, 0 to 3) for `epoch`: the one kept, or
  // derive() -> Result<SecretBytes>, the exporter's 32 bytes, set up and kept.
  // A failed derivation keeps nothing and is returned as it is; derive()
  // refuses every other kind.
  template <class Derive>
  Result<crypto::KeyedAead*> get(uint8_t kind, uint64_t epoch, Derive&& derive) {
    if (kind >= slots_.size()) {
      QTRY(derive());
      fatal("frame key of an unknown stream type");
    }
    std::optional<Entry>& slot = slots_[kind];
    if (!slot || slot->epoch != epoch) {
      slot.reset();
      QTRY_ASSIGN(SecretBytes key, derive());
      QTRY_ASSIGN(crypto::KeyedAead aead, crypto::KeyedAead::make(crypto::Aead::kChaCha20Poly1305, key.view()));
      slot.emplace(Entry{epoch, std::move(aead)});
    }
    return &slot->aead;
  }

  // Forgets every key; their contexts are wiped as they go.
  void wipe() {
    for (auto& slot : slots_) slot.reset();
  }

  size_t held() const {
    size_t n = 0;
    for (const auto& slot : slots_) n += slot.has_value();
    return n;
  }

 private:
  struct Entry {
    uint64_t epoch;
    crypto::KeyedAead aead;
  };
  std::array<std::optional<Entry>, 4> slots_;
};

}  // namespace quendrel::session
