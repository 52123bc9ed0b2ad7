// Shared by the client tests: a monotonic clock that tests move by hand,
// and hex for hand-written payloads.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

#include "clients/monotonic_clock.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::clients::testing {

class ManualClock final : public MonotonicClock {
 public:
  MonoInstant now() const override {
    if (!scripted_.empty()) {
      now_ = scripted_.front();
      scripted_.pop_front();
    }
    return now_;
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  // The next readings, one per call, before the clock stands still again.
  void script(std::initializer_list<std::chrono::nanoseconds> offsets) {
    for (auto d : offsets) scripted_.push_back(now_ + d);
  }

 private:
  mutable MonoInstant now_{std::chrono::hours(1)};
  mutable std::deque<MonoInstant> scripted_;
};

// Hex digits; blanks between them are ignored.
inline Bytes hex(std::string_view h) {
  std::string digits;
  for (char c : h) {
    if (c != ' ') digits.push_back(c);
  }
  bool ok = false;
  Bytes b = from_hex(digits, &ok);
  if (!ok) fatal("bad hex in test");
  return b;
}

}  // namespace quendrel::clients::testing
