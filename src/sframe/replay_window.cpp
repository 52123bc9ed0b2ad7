/*
 * Keeps one window of 1024 counters, [low_, low_+1023], with a bitmap indexed by counter mod 1024.
 * place() sorts a counter into ahead of the window, inside it, or below it. check() reads without
 * changing anything, and record() slides the window and marks the counter.
 */
#include "sframe/replay_window.h"

namespace quendrel::sframe {
namespace {

constexpr uint64_t kHalf = uint64_t{1} << 63;

}  // namespace

// low_ wraps modulo 2^64. For example, CTR 5 gives low_ = 2^64-1018 and top 5.
ReplayWindow::ReplayWindow(uint64_t ctr) : low_(ctr - (kSize - 1)) { mark(ctr); }

ReplayWindow::Place ReplayWindow::place(uint64_t ctr) const {
  // A counter is "ahead" if it lies 1 to 2^63-1 above top, modulo 2^64. One 2^63 or more above top
  // lands in "below" unless it is inside the window.
  uint64_t ahead = ctr - top();
  if (ahead >= 1 && ahead < kHalf) return Place::kAhead;
  if (ctr - low_ < kSize) return Place::kInside;
  return Place::kBelow;
}

bool ReplayWindow::check(uint64_t ctr) const {
  switch (place(ctr)) {
    case Place::kAhead: return true;
    case Place::kInside: return !marked(ctr);
    case Place::kBelow: return false;
  }
  return false;
}

bool ReplayWindow::record(uint64_t ctr) {
  switch (place(ctr)) {
    case Place::kAhead: {
      uint64_t shift = ctr - top();
      // A jump of 1024 or more pushes every old counter out, so all marks are cleared. For
      // example, top 1023 and CTR 1030 clears only the slots of 1024..1030, which were held by
      // 0..6.
      if (shift >= kSize) {
        marks_.fill(0);
      } else {
        // The counters that enter share their slots with those that leave.
        for (uint64_t c = top() + 1; c != ctr + 1; ++c) clear(c);
      }
      // The new window ends at ctr.
      low_ = ctr - (kSize - 1);
      mark(ctr);
      return true;
    }
    case Place::kInside:
      if (marked(ctr)) return false;
      mark(ctr);
      return true;
    case Place::kBelow:
      return false;
  }
  return false;
}

}  // namespace quendrel::sframe
