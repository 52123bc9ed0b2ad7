// Process-wide tables that own the host's objects and name them by handle.
//
// A family declares its registry where the family lives, as a function-local
// static that is allocated once and deliberately never freed, so nothing runs
// when the library is unloaded and no call can meet a destroyed table:
//
//   Registry<MlsSession>& mls_registry() {
//     static auto* r = new Registry<MlsSession>(LockRank::kMls);
//     return *r;
//   }
//   inline CellRef<MlsSession> lookup_mls_group(Handle h) { return mls_registry().lookup(h); }
//   inline Handle register_mls_group(MlsSession s) { return mls_registry().insert(std::move(s)); }
//
// Side tables without a counter (own key packages by MLS handle, encryptor
// states by session and sender) are a SideTable declared the same way.
//
// Lock discipline: a table mutex is held for one map operation only and never
// while waiting for an object mutex; lookup() hands back a reference after the
// table mutex is released, and the caller then locks the object. Nothing is
// destroyed under a table mutex either: removals and replacements take the
// value out and let it go after the mutex is released, so freeing a large
// object (a node's tables, a group's tree) never stalls the other calls of
// its family, and no destructor can meet its own table locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quendrel::ffi {

// The 32-bit name of a registered object; 0 names nothing.
using Handle = uint32_t;

// A create past the last handle of its kind: a process makes at most
// 2^32 - 1 objects of each kind over its life.
inline constexpr std::string_view kHandlesUsedUp = "no handle left: a process creates at most 4294967295 of each kind";

// An inserted handle as a result: 0 (the table is used up) as an error.
inline Result<Handle> registered(Handle h) {
  if (h == 0) return make_error(std::string(kHandlesUsedUp));
  return h;
}

// Where an object's mutex stands in the one lock order shared by all calls
// that lock several objects: client, then node, then MLS session.
enum class LockRank : uint8_t { kClient = 0, kNode = 1, kMls = 2, kSFrame = 3 };

// An object with its own mutex and a count of the references held to it (the
// registry's and one per call using it). The last reference destroys both.
template <class T>
class Cell {
 public:
  template <class... Args>
  explicit Cell(std::in_place_t, Args&&... args) : object_(std::forward<Args>(args)...) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T& object() { return object_; }
  std::mutex& mutex() { return mutex_; }

 private:
  template <class U>
  friend class CellRef;

  void acquire() {
    // Every reference is a call in flight or the registry's, so an overflow
    // means references leak somewhere.
    if (refs_.fetch_add(1, std::memory_order_relaxed) == std::numeric_limits<int64_t>::max())
      fatal("object reference count overflow");
  }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  T object_;
  std::mutex mutex_;
  std::atomic<int64_t> refs_{1};
};

// A shared reference to a cell; empty when a lookup found nothing.
template <class T>
class CellRef {
 public:
  CellRef() = default;
  CellRef(const CellRef& o) : cell_(o.cell_) {
    if (cell_) cell_->acquire();
  }
  CellRef(CellRef&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  CellRef& operator=(CellRef o) noexcept {
    std::swap(cell_, o.cell_);
    return *this;
  }
  ~CellRef() {
    if (cell_) cell_->release();
  }

  template <class... Args>
  static CellRef make(Args&&... args) {
    return CellRef(new Cell<T>(std::in_place, std::forward<Args>(args)...));
  }

  explicit operator bool() const { return cell_ != nullptr; }
  // Only under mutex(): every use of the object is serialised by it.
  T& object() const { return cell_->object(); }
  std::mutex& mutex() const { return cell_->mutex(); }

 private:
  explicit CellRef(Cell<T>* adopted) : cell_(adopted) {}

  Cell<T>* cell_ = nullptr;
};

template <class T>
class Registry {
 public:
  explicit Registry(LockRank rank, Handle first = 1) : rank_(rank), next_(first) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  LockRank rank() const { return rank_; }

  // Registers a new object and returns its handle, or 0 (the failure value of
  // every create) once the table has given out all 2^32 - 1 handles; the
  // object is then dropped. Handles rise by one per insert and are never
  // reused: a stale handle the host still holds must not name another
  // object, so a used-up table refuses instead of wrapping. Callers that
  // report errors turn 0 into kHandlesUsedUp (registered()).
  Handle insert(T object) { return emplace(std::move(object)); }

  template <class... Args>
  Handle emplace(Args&&... args) {
    // Drawn before the mutex: concurrent inserts may enter the map out of
    // handle order, but each gets its own handle.
    Handle h = draw();
    if (h == 0) return 0;
    auto cell = CellRef<T>::make(std::forward<Args>(args)...);
    std::lock_guard lock(mutex_);
    if (!map_.emplace(h, std::move(cell)).second) fatal("handle drawn twice");
    return h;
  }

  // A new reference to the handle's object, or an empty one. The table mutex
  // is already released when this returns.
  CellRef<T> lookup(Handle h) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(h);
    if (it == map_.end()) return {};
    return it->second;
  }

  // Unregisters the handle. A call still using the object keeps it alive
  // until that call returns; otherwise it is destroyed here, once the table
  // mutex is released.
  void remove(Handle h) {
    CellRef<T> gone;
    {
      std::lock_guard lock(mutex_);
      auto it = map_.find(h);
      if (it == map_.end()) return;
      gone = std::move(it->second);
      map_.erase(it);
    }
  }

 private:
  // The next handle, or 0 once the last one (2^32 - 1) is given: the
  // counter stops there instead of wrapping.
  Handle draw() {
    Handle h = next_.load(std::memory_order_relaxed);
    while (h != 0 && !next_.compare_exchange_weak(h, h + 1, std::memory_order_relaxed)) {
    }
    return h;
  }

  const LockRank rank_;
  std::atomic<Handle> next_;
  mutable std::mutex mutex_;
  std::unordered_map<Handle, CellRef<T>> map_;
};

// Hash for side-table keys: integers as std::hash does, pairs of them
// combined (an SFrame session handle with a sender id).
template <class K>
struct SideTableHash : std::hash<K> {};
template <class A, class B>
struct SideTableHash<std::pair<A, B>> {
  size_t operator()(const std::pair<A, B>& k) const {
    size_t a = std::hash<A>{}(k.first);
    size_t b = std::hash<B>{}(k.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// A map under one mutex, without a counter and without cells: values live in
// the map itself. Each operation holds the mutex for its whole length only.
template <class K, class V, class Hash = SideTableHash<K>>
class SideTable {
 public:
  using Map = std::unordered_map<K, V, Hash>;

  SideTable() = default;
  SideTable(const SideTable&) = delete;
  SideTable& operator=(const SideTable&) = delete;

  // Puts the value under key, replacing an earlier one (which is destroyed
  // after the mutex is released).
  void put(const K& key, V value) {
    std::optional<V> replaced;
    {
      std::lock_guard lock(mutex_);
      auto [it, inserted] = map_.try_emplace(key, std::move(value));
      if (!inserted) replaced.emplace(std::exchange(it->second, std::move(value)));
    }
  }

  // Takes the key's value out of the table.
  std::optional<V> take(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  // A copy of the key's value (for values that are shared references).
  std::optional<V> find(const K& key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Calls fn(V*) with the key's value in place, or with nullptr, while the
  // mutex is held; returns what fn returns.
  template <class F>
  decltype(auto) visit(const K& key, F&& fn) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    return std::forward<F>(fn)(it == map_.end() ? static_cast<V*>(nullptr) : &it->second);
  }

  // Removes every entry whose key satisfies pred; returns how many went. The
  // values are destroyed after the mutex is released.
  template <class P>
  size_t remove_if(P&& pred) {
    std::vector<V> gone;
    {
      std::lock_guard lock(mutex_);
      for (auto it = map_.begin(); it != map_.end();) {
        if (pred(it->first)) {
          gone.push_back(std::move(it->second));
          it = map_.erase(it);
        } else {
          ++it;
        }
      }
    }
    return gone.size();
  }

  // One compound operation (find-or-put) on the whole map under the mutex.
  template <class F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(map_);
  }

 private:
  mutable std::mutex mutex_;
  Map map_;
};

}  // namespace quendrel::ffi
