#include "sframe/key_cache.h"

#include <algorithm>
#include <utility>

#include "common/result.h"

namespace quendrel::sframe {

KeyCache::KeyCache(size_t capacity) : capacity_(std::clamp<size_t>(capacity, 1, kNone)) {}

KeyCache::Placed KeyCache::put(uint16_t sender, KidKeys keys) {
  if (slots_.size() < capacity_) {
    // The whole capacity at once: the slots never move afterwards.
    if (slots_.empty()) slots_.reserve(capacity_);
    slots_.push_back(Entry{std::move(keys), sender});
    const Slot s = static_cast<Slot>(slots_.size() - 1);
    link_newest(s);
    return {s, std::nullopt};
  }
  const Slot s = oldest_;
  Entry& e = slots_[s];
  const uint16_t evicted = e.sender;
  unlink(s);
  // The moves wipe the old salt and free the old context, wiping its key.
  e.keys = std::move(keys);
  e.sender = sender;
  link_newest(s);
  return {s, evicted};
}

void KeyCache::unlink(Slot s) {
  Entry& e = slots_[s];
  if (e.newer != kNone) {
    slots_[e.newer].older = e.older;
  } else {
    newest_ = e.older;
  }
  if (e.older != kNone) {
    slots_[e.older].newer = e.newer;
  } else {
    oldest_ = e.newer;
  }
  e.newer = e.older = kNone;
}

void KeyCache::link_newest(Slot s) {
  Entry& e = slots_[s];
  e.newer = kNone;
  e.older = newest_;
  if (newest_ != kNone) slots_[newest_].newer = s;
  newest_ = s;
  if (oldest_ == kNone) oldest_ = s;
}

}  // namespace quendrel::sframe
