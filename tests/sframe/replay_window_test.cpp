#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sframe/replay_window.h"

namespace quendrel::sframe {
namespace {

struct Step {
  uint64_t ctr;
  bool accepted;
};

// Each step checks and, when the check passes, records, as a decrypt does.
void run(uint64_t first, const std::vector<Step>& steps) {
  ReplayWindow w(first);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.ctr);
    EXPECT_EQ(w.check(s.ctr), s.accepted);
    if (s.accepted) EXPECT_TRUE(w.record(s.ctr));
    else EXPECT_FALSE(w.record(s.ctr));
  }
}

TEST(SFrameReplayWindow, EdgesAroundTheFirstCounter) {
  run(5000, {{5000, false}, {3977, true}, {3977, false}, {3976, false}, {4999, true}, {5001, true},
             {3977, false}, {3978, true}, {5001, false}});
}

TEST(SFrameReplayWindow, SlidingClearsTheSlotsThatComeBackIntoView) {
  // 1024 shares its slot with 0; once 0 has left the window, 1024 is new.
  run(0, {{1023, true}, {0, false}, {1029, true}, {1024, true}, {5, false}, {6, true}});
}

TEST(SFrameReplayWindow, AJumpOfAWholeWindowForgetsEverything) {
  run(10, {{10 + 5000, true}, {10 + 5000 - 1023, true}, {10, false}, {10 + 5000 - 1024, false}});
}

TEST(SFrameReplayWindow, CountersWrapModuloTwoToTheSixtyFour) {
  const uint64_t max = UINT64_MAX;
  // A window starting near zero covers the top of the range below it.
  run(2, {{0, true}, {max, true}, {max - 1020, true}, {max - 1021, false}});
  // And counting past the top carries on at zero.
  run(max, {{0, true}, {1, true}, {max, false}, {max - 1022, false}});
}

}  // namespace
}  // namespace quendrel::sframe
