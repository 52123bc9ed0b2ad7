#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "ffi/registry.h"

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
