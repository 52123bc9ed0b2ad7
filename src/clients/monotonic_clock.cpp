/*
 * Provides the process's steady clock through MonotonicClock as one function-local static shared
 * by all callers.
 */
#include "clients/monotonic_clock.h"

namespace quendrel::clients {

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  MonoInstant now() const override { return MonoClock::now(); }
};

}  // namespace

const MonotonicClock& steady_monotonic_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace quendrel::clients
