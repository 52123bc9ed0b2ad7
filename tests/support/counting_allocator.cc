// Counts every block through the replaced operator new and delete
// (support/heap_hooks.h). Peaks are kept as one process-wide high-water mark
// that MemoryProbe resets: probes are meant for one measuring thread at a
// time.
#include "support/counting_allocator.h"

#include <atomic>

#include "support/heap_hooks.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void count_in(size_t n) {
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void count_out(size_t n) { g_live.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed); }

}  // namespace

namespace quendrel::testing::heap_hooks {

void on_allocate(size_t n) { count_in(n); }
void on_release(const unsigned char*, size_t n) { count_out(n); }

}  // namespace quendrel::testing::heap_hooks

namespace quendrel::testing {

int64_t live_heap_bytes() { return g_live.load(std::memory_order_relaxed); }

MemoryProbe::MemoryProbe() { restart(); }

void MemoryProbe::restart() {
  start_ = live_heap_bytes();
  g_peak.store(start_, std::memory_order_relaxed);
}

int64_t MemoryProbe::peak() const { return g_peak.load(std::memory_order_relaxed) - start_; }

int64_t MemoryProbe::retained() const { return live_heap_bytes() - start_; }

}  // namespace quendrel::testing
