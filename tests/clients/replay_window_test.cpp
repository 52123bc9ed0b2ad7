/*
 * Checks ReplayWindow's per-source judgment of sequence numbers. classify(source, seq) returns
 * kNew or kLate and moves that source's high-water mark only on kNew; high_water() reads the mark,
 * and sources() and empty() count the tracked sources. Each table row starts from a fresh window,
 * primes the mark with one new frame, then classifies one sequence.
 */
#include "clients/replay_window.h"

#include <gtest/gtest.h>

#include <optional>

namespace quendrel::clients {
namespace {

struct LateCase {
  const char* name;
  // The row's expected mark after classify; a new frame can lower it, e.g. 40000 then 7232 leaves
  // 7232.
  std::optional<uint32_t> high_water;  // none: the source was never seen
  uint32_t seq;
  Arrival expected;
  uint32_t high_water_after;
};

// 40000 - 7233 = 32767 behind is still late, but 40000 - 7232 = 32768 behind counts as new. Jumps
// across 16-bit and 32-bit wrap are also new.
TEST(ReplayWindow, LateOrNew) {
  const LateCase cases[] = {
      {"unseen source, 0", std::nullopt, 0, Arrival::kLate, 0},
      {"unseen source, 1", std::nullopt, 1, Arrival::kNew, 1},
      {"equal to the mark", 5, 5, Arrival::kLate, 5},
      {"one above", 5, 6, Arrival::kNew, 6},
      {"one below", 5, 4, Arrival::kLate, 5},
      {"16-bit wrap", 65535, 0, Arrival::kNew, 0},
      {"LATE_SPAN - 1 behind", 40000, 7233, Arrival::kLate, 40000},
      {"LATE_SPAN behind", 40000, 7232, Arrival::kNew, 7232},
      {"far above", 100, 0x80000000u, Arrival::kNew, 0x80000000u},
      {"32-bit extremes", 0xFFFFFFFFu, 0, Arrival::kNew, 0},
  };
  for (const LateCase& c : cases) {
    ReplayWindow w;
    if (c.high_water) {
      // Priming must itself be new, or the row would test from a different starting mark.
      ASSERT_EQ(w.classify(7, *c.high_water), Arrival::kNew) << c.name;
    }
    EXPECT_EQ(w.classify(7, c.seq), c.expected) << c.name;
    EXPECT_EQ(w.high_water(7), c.high_water_after) << c.name;
  }
}

TEST(ReplayWindow, LateFramesLeaveNoEntryAndSourcesAreSeparate) {
  ReplayWindow w;
  EXPECT_EQ(w.classify(1, 0), Arrival::kLate);
  // A late frame from an unseen source adds no entry, so only new frames cost memory.
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.classify(1, 10), Arrival::kNew);
  EXPECT_EQ(w.classify(2, 3), Arrival::kNew);
  EXPECT_EQ(w.classify(2, 3), Arrival::kLate);
  EXPECT_EQ(w.high_water(1), 10u);
  EXPECT_EQ(w.sources(), 2u);
}

}  // namespace
}  // namespace quendrel::clients
