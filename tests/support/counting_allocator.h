// Counts the bytes that operator new hands out, so a test can show how much
// memory one call takes at its peak and how much a stream of inputs leaves
// behind. Linked only into the test programs that measure memory (see
// tests/CMakeLists.txt); every other program keeps the standard allocator.
//
//   MemoryProbe probe;                 // starts counting from here
//   client.accept(hostile_signal, ...);
//   EXPECT_LE(probe.peak(), 2 * hostile_signal.size());
//   EXPECT_LE(probe.retained(), 0);    // nothing kept once it returned
#pragma once

#include <cstddef>
#include <cstdint>

namespace quendrel::testing {

// Bytes live right now through operator new, across all threads.
int64_t live_heap_bytes();

class MemoryProbe {
 public:
  MemoryProbe();
  // The most bytes live at once since the probe began (or since restart()),
  // above what was live when it began.
  int64_t peak() const;
  // Bytes live now above what was live when the probe began.
  int64_t retained() const;
  void restart();

 private:
  int64_t start_;
};

}  // namespace quendrel::testing
