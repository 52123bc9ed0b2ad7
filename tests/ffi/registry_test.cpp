#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ffi/registry.h"
#include "support/counting_allocator.h"

namespace quendrel::ffi {
namespace {

// Counts live instances so tests can see exactly when an object ends.
struct Tracked {
  explicit Tracked(std::atomic<int>* live, int value = 0) : live(live), value(value) { ++*live; }
  Tracked(Tracked&& o) noexcept : live(o.live), value(o.value) { ++*live; }
  ~Tracked() { --*live; }
  std::atomic<int>* live;
  int value;
};

TEST(Registry, EachRegistryCountsFromOneAndNeverReuses) {
  std::atomic<int> live{0};
  Registry<Tracked> nodes(LockRank::kNode);
  Registry<Tracked> sessions(LockRank::kMls);
  EXPECT_EQ(nodes.emplace(&live), 1u);
  EXPECT_EQ(sessions.emplace(&live), 1u);
  EXPECT_EQ(nodes.emplace(&live), 2u);
  nodes.remove(2);
  EXPECT_FALSE(nodes.lookup(2));
  EXPECT_EQ(nodes.emplace(&live), 3u);
  EXPECT_TRUE(nodes.lookup(1));
  EXPECT_TRUE(sessions.lookup(1));
}

// A used-up table refuses instead of wrapping to 0 and then to handles a
// host may still hold.
TEST(Registry, TheLastHandleIsGivenOnceAndThenCreatesFail) {
  std::atomic<int> live{0};
  Registry<Tracked> r(LockRank::kClient, std::numeric_limits<Handle>::max() - 1);
  EXPECT_EQ(r.emplace(&live), std::numeric_limits<Handle>::max() - 1);
  EXPECT_EQ(r.emplace(&live), std::numeric_limits<Handle>::max());
  EXPECT_EQ(r.emplace(&live), 0u);
  EXPECT_EQ(r.insert(Tracked(&live)), 0u);
  EXPECT_EQ(live, 2);  // the refused objects are gone
  EXPECT_TRUE(r.lookup(std::numeric_limits<Handle>::max()));
  EXPECT_FALSE(r.lookup(0));
  Result<Handle> refused = registered(0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kHandlesUsedUp);
  EXPECT_EQ(registered(7).value(), 7u);
}

TEST(Registry, UnknownHandlesAreNothing) {
  std::atomic<int> live{0};
  Registry<Tracked> fresh(LockRank::kClient);
  fresh.remove(0);
  fresh.remove(7);
  EXPECT_FALSE(fresh.lookup(0));
  Handle h = fresh.emplace(&live, 5);
  fresh.remove(h);
  fresh.remove(h);  // a second removal finds nothing
  EXPECT_FALSE(fresh.lookup(h));
  EXPECT_EQ(live, 0);
}

TEST(Registry, ObjectOutlivesRemovalWhileReferenced) {
  std::atomic<int> live{0};
  Registry<Tracked> r(LockRank::kClient);
  Handle h = r.insert(Tracked(&live, 42));
  EXPECT_EQ(live, 1);
  {
    CellRef<Tracked> in_flight = r.lookup(h);
    ASSERT_TRUE(in_flight);
    r.remove(h);
    EXPECT_FALSE(r.lookup(h));
    EXPECT_EQ(live, 1);
    CellRef<Tracked> copy = in_flight;
    std::lock_guard lock(copy.mutex());
    EXPECT_EQ(copy.object().value, 42);
  }
  EXPECT_EQ(live, 0);
}

TEST(Registry, RemoveDestroysAnUnusedObjectAtOnce) {
  std::atomic<int> live{0};
  Registry<Tracked> r(LockRank::kClient);
  Handle h = r.emplace(&live);
  r.remove(h);
  EXPECT_EQ(live, 0);
}

// Runs a probe when it is destroyed (moved-from copies run nothing).
struct OnDestroy {
  explicit OnDestroy(std::function<void()> fn) : fn(std::make_shared<std::function<void()>>(std::move(fn))) {}
  OnDestroy(OnDestroy&&) noexcept = default;
  OnDestroy& operator=(OnDestroy&&) noexcept = default;
  ~OnDestroy() {
    if (fn && *fn) (*fn)();
  }
  std::shared_ptr<std::function<void()>> fn;
};

// Whether another thread can use a table while a value is being destroyed:
// the probe asks from a second thread and waits a while for its answer. A
// table that destroyed under its mutex would leave the probe waiting (and
// the helper thread blocked until the removal returns).
struct TableProbe {
  std::thread helper;
  bool table_was_free = false;

  void probe(std::function<void()> use_table) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    helper = std::thread([use_table, done] {
      use_table();
      done->store(true);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    table_was_free = done->load();
  }
  ~TableProbe() {
    if (helper.joinable()) helper.join();
  }
};

TEST(ConcurrentRegistry, ObjectsAreDestroyedOutsideTheTableMutex) {
  Registry<OnDestroy> r(LockRank::kNode);
  TableProbe p;
  const Handle h = r.emplace([&] { p.probe([&] { (void)r.lookup(12345); }); });
  r.remove(h);
  EXPECT_TRUE(p.table_was_free);
}

TEST(ConcurrentSideTable, ReplacedAndRemovedValuesAreDestroyedOutsideTheMutex) {
  SideTable<int, OnDestroy> t;
  TableProbe replaced;
  TableProbe removed;
  t.put(1, OnDestroy([&] { replaced.probe([&] { (void)t.visit(9, [](OnDestroy*) { return 0; }); }); }));
  t.put(1, OnDestroy([&] { removed.probe([&] { (void)t.visit(9, [](OnDestroy*) { return 0; }); }); }));
  EXPECT_TRUE(replaced.table_was_free);
  EXPECT_EQ(t.remove_if([](int k) { return k == 1; }), 1u);
  EXPECT_TRUE(removed.table_was_free);
}

TEST(SideTable, PutTakeFindVisitRemoveIf) {
  using Key = std::pair<Handle, uint32_t>;
  SideTable<Key, std::shared_ptr<int>> index;
  index.put({1, 10}, std::make_shared<int>(110));
  index.put({1, 11}, std::make_shared<int>(111));
  index.put({2, 10}, std::make_shared<int>(210));
  index.put({1, 10}, std::make_shared<int>(999));  // replaces

  auto found = index.find({1, 10});
  ASSERT_TRUE(found);
  EXPECT_EQ(**found, 999);
  EXPECT_FALSE(index.find({3, 10}));

  EXPECT_EQ(index.visit({2, 10}, [](std::shared_ptr<int>* v) { return v ? **v : -1; }), 210);
  EXPECT_EQ(index.visit({2, 11}, [](std::shared_ptr<int>* v) { return v ? **v : -1; }), -1);

  // Removing a session's entries leaves the other session's alone, and a
  // reference taken out earlier stays valid.
  EXPECT_EQ(index.remove_if([](const Key& k) { return k.first == 1; }), 2u);
  EXPECT_EQ(**found, 999);
  EXPECT_FALSE(index.find({1, 11}));
  auto taken = index.take({2, 10});
  ASSERT_TRUE(taken);
  EXPECT_EQ(**taken, 210);
  EXPECT_FALSE(index.take({2, 10}));

  // Find-or-put as one operation.
  auto get_or_make = [&](Key k) {
    return index.locked([&](auto& map) { return *map.try_emplace(k, std::make_shared<int>(7)).first->second; });
  };
  EXPECT_EQ(get_or_make({5, 5}), 7);
  index.put({5, 5}, std::make_shared<int>(8));
  EXPECT_EQ(get_or_make({5, 5}), 8);
}

// Knows the table and the handle it was registered under, so a lookup can
// tell its own object from any other.
struct Named {
  Named(int table, Handle handle, std::atomic<int>* live) : table(table), handle(handle), live(live) { ++*live; }
  Named(const Named&) = delete;
  ~Named() { --*live; }
  int table;
  Handle handle;
  std::atomic<int>* live;
};

// Removed handles stay unknown after their slots and cells have served
// other objects: thousands of later ones in the same table, and the same
// handle numbers in a second table of the same kind.
TEST(Registry, ARemovedHandleIsNeverFoundAgain) {
  constexpr Handle kCount = 5000;
  std::atomic<int> live{0};
  Registry<Named> first(LockRank::kNode), second(LockRank::kNode);
  for (Handle h = 1; h <= kCount; ++h) ASSERT_EQ(first.emplace(0, h, &live), h);
  // Odd handles first, then even ones: blocks empty out of order.
  for (Handle h = 1; h <= kCount; h += 2) first.remove(h);
  for (Handle h = 2; h <= kCount; h += 2) first.remove(h);
  EXPECT_EQ(live, 0);
  for (Handle h = 1; h <= kCount; ++h) ASSERT_EQ(second.emplace(1, h, &live), h);
  for (Handle h = kCount + 1; h <= 2 * kCount; ++h) ASSERT_EQ(first.emplace(0, h, &live), h);
  for (Handle h = 1; h <= 2 * kCount; ++h) {
    CellRef<Named> a = first.lookup(h), b = second.lookup(h);
    if (h <= kCount) {
      EXPECT_FALSE(a) << h;
      ASSERT_TRUE(b) << h;
      EXPECT_EQ(b.object().table, 1);
      EXPECT_EQ(b.object().handle, h);
    } else {
      ASSERT_TRUE(a) << h;
      EXPECT_EQ(a.object().table, 0);
      EXPECT_EQ(a.object().handle, h);
      EXPECT_FALSE(b) << h;
    }
  }
}

// A lookup that read a handle's slot and was delayed before taking its
// reference, while the handle was removed and its cell went on to serve
// another object, finds nothing.
TEST(Registry, ADelayedLookupFindsNothingOnceItsHandleIsGone) {
  enum class Meanwhile {
    kRemovedButInUse,              // the object still lives, held by a call
    kCellReusedInTheTable,         // the cell serves the table's next handle
    kCellReusedUnderTheSameHandle  // ... another table's handle of that number
  };
  for (Meanwhile meanwhile :
       {Meanwhile::kRemovedButInUse, Meanwhile::kCellReusedInTheTable, Meanwhile::kCellReusedUnderTheSameHandle}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    std::atomic<int> live{0};
    Registry<Named> table(LockRank::kNode), other(LockRank::kNode);
    ASSERT_EQ(table.emplace(0, 1, &live), 1u);
    ASSERT_EQ(table.emplace(0, 2, &live), 2u);  // keeps the slot block in the table
    Cell<Named>* read = table.slot_for_testing(1);
    ASSERT_NE(read, nullptr);
    CellRef<Named> in_use;
    if (meanwhile == Meanwhile::kRemovedButInUse) in_use = table.lookup(1);
    table.remove(1);
    // Freed cells are reused last in, first out.
    if (meanwhile == Meanwhile::kCellReusedInTheTable) {
      ASSERT_EQ(table.emplace(0, 3, &live), 3u);
      ASSERT_EQ(table.slot_for_testing(3), read);
    } else if (meanwhile == Meanwhile::kCellReusedUnderTheSameHandle) {
      ASSERT_EQ(other.emplace(1, 1, &live), 1u);
      ASSERT_EQ(other.slot_for_testing(1), read);
    }
    EXPECT_FALSE(table.take_for_testing(read, 1));
  }
}

// A process that makes and destroys objects all its life keeps the memory of
// the objects alive at once, not of every handle it was ever given.
TEST(Registry, MemoryFollowsTheObjectsAliveNotTheHandlesIssued) {
  std::atomic<int> live{0};
  Registry<Tracked> r(LockRank::kClient);
  std::vector<Handle> made;
  made.reserve(3000);
  auto round = [&] {
    made.clear();
    for (int i = 0; i < 3000; ++i) made.push_back(r.emplace(&live));
    for (Handle h : made) r.remove(h);
  };
  for (int i = 0; i < 3; ++i) round();
  testing::MemoryProbe probe;
  for (int i = 0; i < 20; ++i) round();  // 60000 more handles
  EXPECT_EQ(probe.peak(), 0);
  EXPECT_EQ(live, 0);
}

// Lookups race removals (two removers per handle) and the reuse of cells and
// slot blocks in two tables of one kind that issue the same handle numbers:
// whatever a lookup finds is the object registered under that handle in
// that table, and everything ends exactly once.
TEST(ConcurrentRegistry, LookupsRacingRemovalAndReuseFindOnlyTheirOwnObject) {
  constexpr Handle kHandles = 20000;  // about twenty blocks per table
  constexpr Handle kKeptAlive = 64;
  std::atomic<int> live{0};
  Registry<Named> first(LockRank::kNode), second(LockRank::kNode);
  Registry<Named>* tables[2] = {&first, &second};
  std::atomic<Handle> newest[2] = {0, 0};
  std::atomic<int> writers_done{0};
  std::atomic<bool> wrong{false};
  std::atomic<uint64_t> found{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (Handle h = 1; h <= kHandles; ++h) {
        if (tables[t]->emplace(t, h, &live) != h) wrong = true;
        newest[t].store(h, std::memory_order_release);
        if (h > kKeptAlive) tables[t]->remove(h - kKeptAlive);
      }
      for (Handle h = kHandles - kKeptAlive + 1; h <= kHandles; ++h) tables[t]->remove(h);
      ++writers_done;
    });
    // A second remover of the same handles, a little ahead of the writer.
    threads.emplace_back([&, t, seed = t] {
      std::minstd_rand rng(seed);
      while (writers_done.load() < 2) {
        const Handle h = newest[t].load(std::memory_order_acquire);
        if (h > kKeptAlive / 2) tables[t]->remove(h - kKeptAlive / 2 - static_cast<Handle>(rng() % kKeptAlive));
      }
    });
  }
  for (int reader = 0; reader < 4; ++reader) {
    threads.emplace_back([&, reader] {
      std::minstd_rand rng(100 + reader);
      while (writers_done.load() < 2) {
        const int t = static_cast<int>(rng() % 2);
        const Handle h = newest[t].load(std::memory_order_acquire) - static_cast<Handle>(rng() % (2 * kKeptAlive));
        CellRef<Named> ref = tables[t]->lookup(h);
        if (!ref) continue;
        std::lock_guard lock(ref.mutex());
        if (ref.object().table != t || ref.object().handle != h) wrong = true;
        ++found;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  EXPECT_GT(found, 0u);
  EXPECT_EQ(live, 0);
  for (Handle h = 0; h <= kHandles + 1; ++h) {
    EXPECT_FALSE(first.lookup(h)) << h;
    EXPECT_FALSE(second.lookup(h)) << h;
  }
}

TEST(ConcurrentRegistry, HandlesFromManyThreadsAreDistinctAndIncreasing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::atomic<int> live{0};
  Registry<Tracked> r(LockRank::kClient);
  std::vector<std::vector<Handle>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(r.emplace(&live, t));
    });
  }
  for (auto& th : threads) th.join();

  std::vector<Handle> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(std::is_sorted(got[t].begin(), got[t].end()));
    EXPECT_EQ(std::adjacent_find(got[t].begin(), got[t].end()), got[t].end());
    for (Handle h : got[t]) {
      auto ref = r.lookup(h);
      ASSERT_TRUE(ref);
      EXPECT_EQ(ref.object().value, t);  // each handle names the object its thread made
    }
    all.insert(all.end(), got[t].begin(), got[t].end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
}

}  // namespace
}  // namespace quendrel::ffi
