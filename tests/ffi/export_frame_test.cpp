/*
 * Tests export_call, which looks up handles in Registries, locks their objects, runs an optional
 * check and then the work, and turns the result into a C value. The Frame's ErrorUse decides
 * whether the thread's last error is set, cleared or left alone, and its text is reported when a
 * handle is unknown. Obj counts live instances through a shared atomic and zeroes its canary on
 * destruction, so a call that reached a destroyed object would return 0 instead of 0xC0FFEE. held
 * probes a mutex from a second thread, because try_lock on a std::mutex the calling thread already
 * owns is undefined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "ffi/export_frame.h"

namespace quendrel::ffi {
namespace {

struct Obj {
  explicit Obj(std::atomic<int>* live) : live(live) { ++*live; }
  // The canary is cleared before the count drops, so work that read a destroyed object sees 0.
  ~Obj() {
    canary = 0;
    --*live;
  }
  std::atomic<int>* live;
  uint32_t canary = 0xC0FFEE;
  int calls = 0;
};

// True when another thread cannot take the mutex, i.e. someone holds it.
bool held(std::mutex& m) {
  bool locked_elsewhere = false;
  std::thread([&] {
    if (m.try_lock()) {
      m.unlock();
    } else {
      locked_elsewhere = true;
    }
  }).join();
  return locked_elsewhere;
}

enum class Outcome { kSuccess, kWorkFails, kUnknownHandle, kCheckFails };

// The table shows that kReport clears the text on success and sets it on failure, that kSilent
// leaves it empty in every case, and that kUntouched keeps whatever was there. The check runs
// before the work, so a failed check or an unknown handle means the work never ran.
TEST(ExportFrame, LastErrorByUseAndOutcome) {
  struct Case {
    ErrorUse use;
    Outcome outcome;
    uint32_t result;
    const char* text;
    bool work_ran;
  };
  const Case cases[] = {
      {ErrorUse::kReport, Outcome::kSuccess, 7, "", true},
      {ErrorUse::kReport, Outcome::kWorkFails, 0, "mls: work failed", true},
      {ErrorUse::kReport, Outcome::kUnknownHandle, 0, "bad handle", false},
      {ErrorUse::kReport, Outcome::kCheckFails, 0, "bad suite", false},
      {ErrorUse::kSilent, Outcome::kSuccess, 7, "", true},
      {ErrorUse::kSilent, Outcome::kWorkFails, 0, "", true},
      {ErrorUse::kSilent, Outcome::kUnknownHandle, 0, "", false},
      {ErrorUse::kSilent, Outcome::kCheckFails, 0, "", false},
      {ErrorUse::kUntouched, Outcome::kSuccess, 7, "earlier", true},
      {ErrorUse::kUntouched, Outcome::kWorkFails, 0, "earlier", true},
      {ErrorUse::kUntouched, Outcome::kUnknownHandle, 0, "earlier", false},
      {ErrorUse::kUntouched, Outcome::kCheckFails, 0, "earlier", false},
  };
  std::atomic<int> live{0};
  Registry<Obj> reg(LockRank::kMls);
  const Handle h = reg.emplace(&live);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    SCOPED_TRACE(static_cast<int>(c.use));
    // Reset before every case so kUntouched can show it left the text alone and the other uses can
    // show they replaced it.
    set_last_error("earlier");
    bool ran = false;
    // h + 100 is not the handle the single emplace returned, so its lookup fails.
    Handle target = c.outcome == Outcome::kUnknownHandle ? h + 100 : h;
    uint32_t got = export_call<uint32_t>(
        Frame{c.use, "bad handle"},
        [&]() -> Status {
          if (c.outcome == Outcome::kCheckFails) return make_error("bad suite");
          return {};
        },
        handles(arg(reg, target)),
        [&](Obj&) -> Result<uint32_t> {
          ran = true;
          // wrap puts the prefix in front of the message, giving "mls: work failed".
          if (c.outcome == Outcome::kWorkFails) return make_error("work failed").wrap("mls: ");
          return 7u;
        });
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(ran, c.work_ran);
  }
}

TEST(ExportFrame, ResultsAndFailureValues) {
  const Frame report{ErrorUse::kReport, "bad handle"};

  // A Bytes result becomes a buffer whose cap equals its len.
  ByteBuffer b = export_call<ByteBuffer>(report, no_handles(), [] { return Bytes{1, 2, 3}; });
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.len, 3u);
  EXPECT_EQ(b.cap, 3u);
  EXPECT_EQ(std::memcmp(b.data, "\x01\x02\x03", 3), 0);
  std::free(b.data);

  // An empty success still has a non-null pointer; only failure has null data, which is how a
  // caller tells the two apart.
  ByteBuffer empty = export_call<ByteBuffer>(report, no_handles(), []() -> Result<Bytes> { return Bytes{}; });
  EXPECT_NE(empty.data, nullptr);
  EXPECT_EQ(empty.len, 0u);
  EXPECT_EQ(empty.cap, 0u);

  ByteBuffer failed =
      export_call<ByteBuffer>(report, no_handles(), []() -> Result<Bytes> { return make_error("no"); });
  EXPECT_EQ(failed.data, nullptr);
  EXPECT_EQ(failed.len, 0u);
  EXPECT_EQ(failed.cap, 0u);
  EXPECT_EQ(last_error(), "no");

  // Text is made into a C string with each NUL byte turned into '?', so its length stays the same.
  char* s = export_call<char*>(report, no_handles(), [] { return std::string("a\0b", 3); });
  EXPECT_STREQ(s, "a?b");
  std::free(s);
  EXPECT_EQ(export_call<char*>(report, no_handles(), []() -> Result<std::string> { return make_error("x"); }),
            nullptr);

  // A Status becomes true or false, and a refusal still sets the text under kReport.
  EXPECT_TRUE(export_call<bool>(report, no_handles(), []() -> Status { return {}; }));
  EXPECT_FALSE(export_call<bool>(report, no_handles(), []() -> Status { return make_error("refused"); }));
  EXPECT_EQ(last_error(), "refused");
  EXPECT_EQ(export_call<int32_t>(report, no_handles(), []() -> Result<int32_t> { return 3; }), 3);
  EXPECT_EQ(export_call<uint64_t>(report, no_handles(), [] { return uint64_t{1} << 40; }), uint64_t{1} << 40);
}

TEST(ExportFrame, WorkRunsWithEveryObjectLocked) {
  std::atomic<int> live{0};
  Registry<Obj> clients(LockRank::kClient), nodes(LockRank::kNode), sessions(LockRank::kMls);
  Handle c = clients.emplace(&live), n = nodes.emplace(&live), m = sessions.emplace(&live);
  // The references are taken beforehand only to reach each object's mutex from outside the call.
  auto cref = clients.lookup(c), nref = nodes.lookup(n), mref = sessions.lookup(m);
  bool all_held = export_call<bool>(Frame{ErrorUse::kReport, "bad handle"},
                                    handles(arg(clients, c), arg(nodes, n), arg(sessions, m)),
                                    [&](Obj&, Obj&, Obj&) {
                                      // Inside the work all three mutexes are held; the check
                                      // after the call shows every one is released afterwards.
                                      return held(cref.mutex()) && held(nref.mutex()) && held(mref.mutex());
                                    });
  EXPECT_TRUE(all_held);
  EXPECT_FALSE(held(cref.mutex()) || held(nref.mutex()) || held(mref.mutex()));
}

// nodes holds nothing, so handle 9 fails. The client and session already found must be dropped
// without being locked, and the work must not run.
TEST(ExportFrame, UnknownHandleReleasesTheOthersAndLocksNothing) {
  std::atomic<int> live{0};
  Registry<Obj> clients(LockRank::kClient), nodes(LockRank::kNode), sessions(LockRank::kMls);
  Handle c = clients.emplace(&live), m = sessions.emplace(&live);
  bool ran = false;
  ByteBuffer out = export_call<ByteBuffer>(Frame{ErrorUse::kReport, "bad handle"},
                                           handles(arg(clients, c), arg(nodes, 9), arg(sessions, m)),
                                           [&](Obj&, Obj&, Obj&) -> Result<Bytes> {
                                             ran = true;
                                             return Bytes{1};
                                           });
  EXPECT_FALSE(ran);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(last_error(), "bad handle");
  EXPECT_FALSE(held(clients.lookup(c).mutex()));
  EXPECT_FALSE(held(sessions.lookup(m).mutex()));
  // No reference lingers: removal ends both objects at once.
  clients.remove(c);
  sessions.remove(m);
  EXPECT_EQ(live, 0);
}

TEST(ExportFrameDeathTest, ExceptionsEndTheProcess) {
  // An exception thrown by the work is not passed back to the C caller; the process ends with the
  // out-of-memory text.
  EXPECT_DEATH(export_call<uint32_t>(Frame{ErrorUse::kReport}, no_handles(),
                                     []() -> uint32_t { throw std::bad_alloc(); }),
               "quendrel: fatal: out of memory");
}

// The first call parks inside its work until the handle is removed. Removal must not destroy an
// object that a call still uses, so live stays at 1. Calls may finish on the live object and must
// see the canary whole; after that, every call returns 0 with the frame's text, and the last
// reference to go destroys the object.
TEST(ConcurrentExportFrame, DestroyWhileCallsAreInFlight) {
  std::atomic<int> live{0};
  Registry<Obj> reg(LockRank::kNode);
  const Handle h = reg.emplace(&live);

  std::mutex gate_mu;
  std::condition_variable gate;
  bool entered = false, removed = false;
  std::atomic<int> successes{0};
  std::atomic<bool> bad_text{false};

  auto call = [&] {
    return export_call<uint32_t>(Frame{ErrorUse::kReport, "bad node/mls handle"}, handles(arg(reg, h)),
                                 [&](Obj& o) -> Result<uint32_t> {
                                   std::unique_lock lock(gate_mu);
                                   if (!entered) {
                                     // The first call parks inside the object until
                                     // the handle is gone.
                                     entered = true;
                                     gate.notify_all();
                                     gate.wait(lock, [&] { return removed; });
                                   }
                                   lock.unlock();
                                   ++o.calls;
                                   return o.canary;
                                 });
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        uint32_t r = call();
        // 0 is the failure value here because the canary is nonzero while the object lives.
        if (r == 0) {
          if (last_error() != "bad node/mls handle") bad_text = true;
          return;
        }
        if (r != 0xC0FFEE) bad_text = true;
        ++successes;
      }
    });
  }
  {
    std::unique_lock lock(gate_mu);
    gate.wait(lock, [&] { return entered; });
  }
  reg.remove(h);
  // The parked call's reference alone keeps the object alive after removal.
  EXPECT_EQ(live, 1);  // the parked call still holds the object
  {
    std::lock_guard lock(gate_mu);
    removed = true;
  }
  gate.notify_all();
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad_text);
  // At least the parked call succeeds, since it already had the object before the handle went.
  EXPECT_GE(successes, 1);
  EXPECT_EQ(live, 0);
  EXPECT_FALSE(reg.lookup(h));
}

// The two threads pass the same handles in opposite order. export_call locks by the registries'
// ranks rather than by argument order, so the loops cannot deadlock. The final counts show no
// increment was lost, so each work ran while holding both locks.
TEST(ConcurrentExportFrame, LockOrderHoldsWhateverTheArgumentOrder) {
  std::atomic<int> live{0};
  Registry<Obj> clients(LockRank::kClient), sessions(LockRank::kMls);
  Handle c = clients.emplace(&live), m = sessions.emplace(&live);
  constexpr int kRounds = 2000;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i)
      (void)export_call<bool>(Frame{ErrorUse::kSilent}, handles(arg(clients, c), arg(sessions, m)),
                              [](Obj& cl, Obj& ms) {
                                ++cl.calls;
                                ++ms.calls;
                                return true;
                              });
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i)
      (void)export_call<bool>(Frame{ErrorUse::kSilent}, handles(arg(sessions, m), arg(clients, c)),
                              [](Obj& ms, Obj& cl) {
                                ++cl.calls;
                                ++ms.calls;
                                return true;
                              });
  });
  a.join();
  b.join();
  auto cref = clients.lookup(c);
  auto mref = sessions.lookup(m);
  // The counters are read under the same locks the work held while it changed them.
  std::lock_guard l1(cref.mutex());
  std::lock_guard l2(mref.mutex());
  EXPECT_EQ(cref.object().calls, 2 * kRounds);
  EXPECT_EQ(mref.object().calls, 2 * kRounds);
}

}  // namespace
}  // namespace quendrel::ffi
