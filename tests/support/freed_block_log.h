// Keeps a copy of every block that operator delete frees while recording is
// on, so a test can look there for secret bytes that should have been wiped
// before the block went back to the allocator. Linked only into the program
// that looks (see tests/CMakeLists.txt); every other program keeps the
// standard allocator.
//
//   FreedBlocks::start();
//   ... run the library; FreedBlocks::pause() around the test's own copies ...
//   FreedBlocks::stop();
//   EXPECT_EQ(FreedBlocks::find(secrets), ...);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quendrel::testing {

class FreedBlocks {
 public:
  // Forgets what was recorded and records every block freed from here on.
  static void start();
  // Blocks freed while paused (the test's own copies of secrets) are not
  // recorded.
  static void pause();
  static void resume();
  static void stop();

  static size_t blocks();
  static size_t bytes();
  // For each needle (all of one length, at least 8 bytes), whether some
  // recorded block holds it. One pass over the recorded bytes.
  static std::vector<bool> find(std::span<const std::span<const uint8_t>> needles);
};

}  // namespace quendrel::testing
