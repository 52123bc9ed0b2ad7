// An epoch-scoped window of recently accepted ids: request ids for the
// signalling client, (sender id, message id) pairs for the text client. It
// remembers at most DEDUPE_LIMIT ids, forgets the oldest first, and is
// emptied whenever a send or an accept of its client brings another epoch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crypto/keyed_hash.h"

namespace quendrel::clients {

inline constexpr size_t kDedupeLimit = 10000;

// The ids come from peers, so the set is keyed (crypto::PeerIdHash): no
// choice of ids piles them into one bucket.
template <class Id>
class DedupeWindow {
 public:
  // Room for the first ids of an epoch without growing; emptying the window
  // at an epoch change keeps this storage.
  static constexpr size_t kQueueReserve = 1024;
  static constexpr size_t kSetReserve = 1792;

  DedupeWindow() {
    ring_.resize(kQueueReserve);
    seen_.reserve(kSetReserve);
  }

  // Ties the window to epoch e, forgetting every id of another epoch.
  void enter_epoch(uint64_t e) {
    if (epoch_marker_ == e) return;
    clear();
    epoch_marker_ = e;
  }

  // Back to the state at creation: empty and tied to no epoch.
  void reset() {
    clear();
    epoch_marker_.reset();
  }

  // True when id was not remembered and now is; the oldest id goes when
  // the window would hold more than kDedupeLimit.
  bool insert_new(const Id& id) {
    if (seen_.contains(id)) return false;
    seen_.insert(id);
    if (count_ == kDedupeLimit) {
      seen_.erase(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    if (count_ == ring_.size()) grow();
    ring_[(head_ + count_) % ring_.size()] = id;
    ++count_;
    return true;
  }

  bool contains(const Id& id) const { return seen_.contains(id); }
  size_t size() const { return count_; }
  std::optional<uint64_t> epoch_marker() const { return epoch_marker_; }

 private:
  void clear() {
    seen_.clear();
    head_ = 0;
    count_ = 0;
  }

  // Only reached while count_ < kDedupeLimit: the ring never needs more
  // than kDedupeLimit slots.
  void grow() {
    std::vector<Id> bigger(std::min(ring_.size() * 2, kDedupeLimit));
    for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(bigger);
    head_ = 0;
  }

  std::optional<uint64_t> epoch_marker_;
  // The remembered ids, oldest first, as a ring of count_ ids from head_.
  std::vector<Id> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  std::unordered_set<Id, crypto::PeerIdHash<Id>> seen_;
};

}  // namespace quendrel::clients
