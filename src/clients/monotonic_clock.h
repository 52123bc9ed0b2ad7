// The one place the clients read time: the life of a retired audio replay
// window is measured on the monotonic clock. A client reads it through this
// seam so tests can move time without sleeping.
#pragma once

#include <chrono>

namespace quendrel::clients {

using MonoClock = std::chrono::steady_clock;
using MonoInstant = MonoClock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonoInstant now() const = 0;
};

// The process's steady clock; lives for the whole process.
const MonotonicClock& steady_monotonic_clock();

}  // namespace quendrel::clients
