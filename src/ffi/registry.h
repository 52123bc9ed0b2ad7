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
// A registry behaves as one mutex over a map from handle to object would:
// every insert, lookup and removal takes effect at one instant, handles rise
// by one per insert and are never reused, a lookup after a removal finds
// nothing, and a call that found an object keeps it alive until it returns.
// It is built without that mutex, so that calls on different objects do not
// queue behind one another on every core: a lookup writes no memory but the
// found object's own cache line, which no lookup of another object writes.
//
//   - The map is a radix table of three levels indexed by the handle's bits
//     (4096 x 1024 x 1024 slots, the lower levels made as handles reach
//     them). A slot holds its object's cell. Lookups only read the table.
//   - A cell's state word holds the cell's handle, whether the handle is
//     registered, and the count of calls holding the object. A lookup reads
//     the slot and takes its reference with one compare-and-swap on that
//     word, which succeeds only while the word still names the same handle
//     and the handle is still registered.
//   - Cell memory is never given back to the allocator: a cell whose object
//     has ended goes to a free list of cells of its type and is reused for a
//     later object. A lookup that read a slot just before a removal may
//     therefore meet a cell that has since ended or carries another handle,
//     but never freed memory; its compare-and-swap then fails and it finds
//     nothing. Because handles are never reused, a handle once gone can never
//     match again. The memory kept is that of the most objects of the type
//     alive at once.
//   - A removal clears the registered bit while it holds a reference of its
//     own, so of two removals of one handle exactly one wins; the winner
//     empties the slot, and the object ends when its last call returns (at
//     once, inside the removal, when no call holds it).
//   - A lowest-level block of 1024 slots whose handles have all been issued
//     and removed is taken out of the table and kept for reuse by later
//     handles, so the table's memory follows the objects alive, not the
//     handles ever issued.
//
// Lock discipline: a registry has no mutex on the way of a lookup, an insert
// or a removal; the free lists of cells and blocks have one each, held only
// to push or pop one entry (never while waiting for anything). The caller of
// lookup() locks the object after lookup() returns. Objects are destroyed
// outside every table mutex, on the thread that drops their last reference.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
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

// What one processor core caches as a unit: memory that different objects'
// calls write is kept at least this far apart.
inline constexpr size_t kCacheLine = 64;

// Whether a call on an object of type T locks the object's cell. A type
// whose objects never change after they are registered and whose shared
// parts guard themselves (an SFrame encryptor handle: a KID and a reference
// to its pair's state, which has its own mutex) says no, so its calls take
// one lock, not two: every call a host makes per media frame pays for each
// atomic step. The lock order is unaffected, since no cell lock is taken.
template <class T>
inline constexpr bool kCellLocked = true;

template <class T>
class CellRef;
template <class T>
class CellPool;
template <class T>
class Registry;

// An object with its own mutex, its handle, whether that handle is
// registered, and the count of calls holding it. The object ends when it is
// neither registered nor held; the cell then goes back to its type's free
// list. A cell starts on a cache line of its own, so that calls on other
// objects never write the line of its state and mutex.
template <class T>
class alignas(std::max(kCacheLine, alignof(T))) Cell {
 public:
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  T& object() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  std::mutex& mutex() { return mutex_; }

 private:
  friend class CellRef<T>;
  friend class CellPool<T>;
  friend class Registry<T>;

  // State word: handle in the high 32 bits, then the registered bit, then
  // the count of references held by calls in flight.
  static constexpr uint64_t kRegistered = uint64_t{1} << 31;
  static constexpr uint64_t kCount = kRegistered - 1;

  Cell() = default;

  static Handle handle_of(uint64_t state) { return static_cast<Handle>(state >> 32); }

  // Builds the object in this (free) cell and registers it under h for
  // owner. Until the state is stored, a lookup that meets the cell sees the
  // ended state of its previous object and touches nothing else.
  template <class... Args>
  void open(const void* owner, Handle h, Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    owner_.store(owner, std::memory_order_relaxed);
    state_.store(uint64_t{h} << 32 | kRegistered, std::memory_order_release);
  }

  // A new reference for a lookup of h in owner's table: taken only while
  // the cell is registered under h in that table.
  bool try_acquire(Handle h, const void* owner) {
    uint64_t s = state_.load(std::memory_order_relaxed);
    do {
      if (handle_of(s) != h || (s & kRegistered) == 0) return false;
      // Every reference is a call in flight, so an overflow means references
      // leak somewhere.
      if ((s & kCount) == kCount) fatal("object reference count overflow");
    } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed));
    // The cell may have ended and been reused under the same handle number
    // by another table of its type since the slot was read; the reference
    // taken is then that table's, and goes back.
    if (owner_.load(std::memory_order_relaxed) == owner) return true;
    release();
    return false;
  }

  // One more reference where one is already held.
  void add_ref() {
    if ((state_.fetch_add(1, std::memory_order_relaxed) & kCount) == kCount)
      fatal("object reference count overflow");
  }

  void release() {
    const uint64_t before = state_.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & (kRegistered | kCount)) == 1) end();
  }

  // Clears the registered bit; true for the one caller that cleared it. The
  // caller holds a reference, so the object outlives this.
  bool unregister() {
    return (state_.fetch_and(~kRegistered, std::memory_order_acq_rel) & kRegistered) != 0;
  }

  // Clears the registered bit of a cell that no other thread can reach (a
  // table being destroyed); ends the object when no call holds it.
  void drop_registration() {
    const uint64_t before = state_.fetch_and(~kRegistered, std::memory_order_acq_rel);
    if ((before & kCount) == 0) end();
  }

  void end() {
    object().~T();
    CellPool<T>::instance().give(this);
  }

  std::atomic<uint64_t> state_{0};
  std::atomic<const void*> owner_{nullptr};
  std::mutex mutex_;
  Cell* next_free_ = nullptr;  // only while in the free list, under its mutex
  alignas(T) std::byte storage_[sizeof(T)];
};

// The free cells of one type, shared by every table of that type and never
// freed (see the comment at the top).
template <class T>
class CellPool {
 public:
  static CellPool& instance() {
    static auto* pool = new CellPool();
    return *pool;
  }

  // A free cell with the object built in it and registered under h; if
  // building the object throws, the cell stays free.
  template <class... Args>
  Cell<T>* open(const void* owner, Handle h, Args&&... args) {
    Cell<T>* c = take();
    try {
      c->open(owner, h, std::forward<Args>(args)...);
    } catch (...) {
      give(c);
      throw;
    }
    return c;
  }

  void give(Cell<T>* c) {
    std::lock_guard lock(mutex_);
    c->next_free_ = free_;
    free_ = c;
  }

 private:
  CellPool() = default;

  Cell<T>* take() {
    {
      std::lock_guard lock(mutex_);
      if (Cell<T>* c = free_) {
        free_ = c->next_free_;
        return c;
      }
    }
    return new Cell<T>();
  }

  std::mutex mutex_;
  Cell<T>* free_ = nullptr;
};

// A shared reference to a cell; empty when a lookup found nothing.
template <class T>
class CellRef {
 public:
  CellRef() = default;
  CellRef(const CellRef& o) : cell_(o.cell_) {
    if (cell_) cell_->add_ref();
  }
  CellRef(CellRef&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
  CellRef& operator=(CellRef o) noexcept {
    std::swap(cell_, o.cell_);
    return *this;
  }
  ~CellRef() {
    if (cell_) cell_->release();
  }

  explicit operator bool() const { return cell_ != nullptr; }
  // Only under mutex(): every use of the object is serialised by it.
  T& object() const { return cell_->object(); }
  std::mutex& mutex() const { return cell_->mutex(); }

 private:
  friend class Registry<T>;
  // Takes over a reference already counted.
  explicit CellRef(Cell<T>* adopted) : cell_(adopted) {}

  Cell<T>* cell_ = nullptr;
};

template <class T>
class Registry {
 public:
  explicit Registry(LockRank rank, Handle first = 1) : rank_(rank), top_(new std::atomic<Mid*>[kTopSize]()), next_(first) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Only tables of tests end; the objects still registered end with them
  // (or with the last call holding them).
  ~Registry() {
    for (size_t i = 0; i < kTopSize; ++i) {
      Mid* mid = top_[i].load(std::memory_order_acquire);
      if (mid == nullptr) continue;
      for (auto& at : mid->blocks) {
        Block* b = at.load(std::memory_order_acquire);
        if (b == nullptr) continue;
        for (auto& slot : b->slots) {
          if (Cell<T>* c = slot.load(std::memory_order_acquire)) c->drop_registration();
        }
        delete b;
      }
      delete mid;
    }
    while (Block* b = free_blocks_) {
      free_blocks_ = b->next_free;
      delete b;
    }
  }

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
    // Drawn first: concurrent inserts may enter the table out of handle
    // order, but each gets its own handle.
    const Handle h = draw();
    if (h == 0) return 0;
    Cell<T>* c = CellPool<T>::instance().open(this, h, std::forward<Args>(args)...);
    if (block_for_insert(h)->slots[h & kBlockMask].exchange(c, std::memory_order_acq_rel) != nullptr)
      fatal("handle drawn twice");
    return h;
  }

  // A new reference to the handle's object, or an empty one. Writes nothing
  // but the found object's state word.
  CellRef<T> lookup(Handle h) const { return take(read_slot(h), h); }

  // The two steps of lookup() apart, for tests of a lookup that is delayed
  // between reading the slot and taking its reference.
  Cell<T>* slot_for_testing(Handle h) const { return read_slot(h); }
  CellRef<T> take_for_testing(Cell<T>* c, Handle h) const { return take(c, h); }

  // Unregisters the handle. A call still using the object keeps it alive
  // until that call returns; otherwise it is destroyed here.
  void remove(Handle h) {
    std::atomic<Block*>* at = block_slot_of(h);
    if (at == nullptr) return;
    Block* b = at->load(std::memory_order_acquire);
    if (b == nullptr) return;
    std::atomic<Cell<T>*>& slot = b->slots[h & kBlockMask];
    Cell<T>* c = slot.load(std::memory_order_acquire);
    // The removal's own reference keeps the cell from ending (and being
    // reused) until the slot is emptied.
    if (c == nullptr || !c->try_acquire(h, this)) return;
    CellRef<T> held(c);
    if (!c->unregister()) return;  // another removal of h won
    // Only the winner writes the slot, and b cannot have been reused: that
    // needs this very removal to be counted first.
    slot.store(nullptr, std::memory_order_release);
    if (b->removed.fetch_add(1, std::memory_order_acq_rel) + 1 == kBlockSize) {
      // Every handle of the block was issued and has gone: no insert or
      // winning removal will come here again.
      at->store(nullptr, std::memory_order_release);
      give_block(b);
    }
  }

 private:
  static constexpr unsigned kBlockBits = 10;
  static constexpr unsigned kMidBits = 10;
  static constexpr size_t kBlockSize = size_t{1} << kBlockBits;
  static constexpr Handle kBlockMask = kBlockSize - 1;
  static constexpr size_t kMidSize = size_t{1} << kMidBits;
  static constexpr size_t kTopSize = size_t{1} << (32 - kBlockBits - kMidBits);

  // The slots of 1024 consecutive handles. Blocks go back to this table's
  // free list, never to the allocator while the table lives, so a lookup
  // that read a block pointer just before the block was reused still reads
  // slots (of other handles, whose cells then fail its check).
  struct Block {
    std::atomic<Cell<T>*> slots[kBlockSize];
    // Written by winning removals only: apart from the slots lookups read.
    alignas(kCacheLine) std::atomic<size_t> removed{0};
    Block* next_free = nullptr;  // only while in the free list, under its mutex
  };
  struct Mid {
    std::atomic<Block*> blocks[kMidSize];
  };

  std::atomic<Block*>* block_slot_of(Handle h) const {
    Mid* mid = top_[h >> (kBlockBits + kMidBits)].load(std::memory_order_acquire);
    if (mid == nullptr) return nullptr;
    return &mid->blocks[(h >> kBlockBits) & (kMidSize - 1)];
  }

  // The cell in h's slot, or null; by the time the caller looks at it, it
  // may have ended or serve another handle.
  Cell<T>* read_slot(Handle h) const {
    std::atomic<Block*>* at = block_slot_of(h);
    if (at == nullptr) return nullptr;
    Block* b = at->load(std::memory_order_acquire);
    return b == nullptr ? nullptr : b->slots[h & kBlockMask].load(std::memory_order_acquire);
  }

  // A reference to c if it is still registered under h in this table.
  CellRef<T> take(Cell<T>* c, Handle h) const {
    if (c == nullptr || !c->try_acquire(h, this)) return {};
    return CellRef<T>(c);
  }

  // The block that holds h's slot, made (or reused) when h is its first.
  // A block cannot leave the table while one of its handles is being
  // inserted: it leaves only once all of them have been removed.
  Block* block_for_insert(Handle h) {
    std::atomic<Mid*>& top = top_[h >> (kBlockBits + kMidBits)];
    Mid* mid = top.load(std::memory_order_acquire);
    if (mid == nullptr) {
      auto* fresh = new Mid();
      if (top.compare_exchange_strong(mid, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        mid = fresh;
      } else {
        delete fresh;
      }
    }
    std::atomic<Block*>& at = mid->blocks[(h >> kBlockBits) & (kMidSize - 1)];
    Block* b = at.load(std::memory_order_acquire);
    if (b == nullptr) {
      Block* fresh = take_block();
      if (at.compare_exchange_strong(b, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
        b = fresh;
      } else {
        give_block(fresh);
      }
    }
    return b;
  }

  // A block with every slot empty.
  Block* take_block() {
    {
      std::lock_guard lock(blocks_mutex_);
      if (Block* b = free_blocks_) {
        free_blocks_ = b->next_free;
        b->removed.store(0, std::memory_order_relaxed);
        return b;
      }
    }
    return new Block();
  }

  void give_block(Block* b) {
    std::lock_guard lock(blocks_mutex_);
    b->next_free = free_blocks_;
    free_blocks_ = b;
  }

  // The next handle, or 0 once the last one (2^32 - 1) is given: the
  // counter stops there instead of wrapping.
  Handle draw() {
    Handle h = next_.load(std::memory_order_relaxed);
    while (h != 0 && !next_.compare_exchange_weak(h, h + 1, std::memory_order_relaxed)) {
    }
    return h;
  }

  // Read by every lookup, written by none.
  const LockRank rank_;
  const std::unique_ptr<std::atomic<Mid*>[]> top_;
  // Written by inserts: on a line of its own, apart from what lookups read.
  alignas(kCacheLine) std::atomic<Handle> next_;
  std::mutex blocks_mutex_;
  Block* free_blocks_ = nullptr;  // under blocks_mutex_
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
