// Counts heap bytes, so a test can show how much memory one call takes at
// its peak and how much a stream of inputs leaves behind. Two counters stand
// behind this one interface; a program links one of them (see
// tests/CMakeLists.txt), and every other program keeps the standard
// allocator:
//   counting_allocator.cc counts what operator new hands out (through the
//     replaced operator new of heap_hooks.cc);
//   counting_heap.cc counts the whole heap: operator new, malloc and the
//     allocations libcrypto makes, in every build (under a sanitizer
//     through its allocator hooks).
//
//   MemoryProbe probe;                 // starts counting from here
//   client.accept(hostile_signal, ...);
//   EXPECT_LE(probe.peak(), 2 * hostile_signal.size());
//   EXPECT_LE(probe.retained(), 0);    // nothing kept once it returned
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quendrel::testing {

// The tally the counters keep, across all threads.
namespace heap_tally {
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};

inline void allocated(size_t n) {
  const int64_t now = live.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n);
  int64_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}
inline void freed(size_t n) { live.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed); }
}  // namespace heap_tally

// Bytes live right now, across all threads.
inline int64_t live_heap_bytes() { return heap_tally::live.load(std::memory_order_relaxed); }
// The most bytes live at once since reset_heap_peak(): one process-wide
// high-water mark, meant for one measuring thread at a time.
inline int64_t heap_peak_bytes() { return heap_tally::peak.load(std::memory_order_relaxed); }
inline void reset_heap_peak() { heap_tally::peak.store(live_heap_bytes(), std::memory_order_relaxed); }

class MemoryProbe {
 public:
  MemoryProbe() { restart(); }
  // The most bytes live at once since the probe began (or since restart()),
  // above what was live when it began.
  int64_t peak() const { return heap_peak_bytes() - start_; }
  // Bytes live now above what was live when the probe began.
  int64_t retained() const { return live_heap_bytes() - start_; }
  void restart() {
    start_ = live_heap_bytes();
    reset_heap_peak();
  }

 private:
  int64_t start_ = 0;
};

}  // namespace quendrel::testing
