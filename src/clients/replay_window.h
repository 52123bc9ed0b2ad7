// Per key phase, the highest audio sequence number accepted from each media
// source, and the late/new rule that judges a received sequence number
// against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace quendrel::clients {

// A sequence number at most LATE_SPAN - 1 behind the high-water mark, or
// equal to it, is late; a drop of LATE_SPAN or more is the 16-bit sender
// counter wrapping round.
inline constexpr uint32_t kLateSpan = 0x8000;

enum class Arrival : uint8_t { kNew, kLate };

class ReplayWindow {
 public:
  // Judges seq from source; a new one becomes the source's high-water mark,
  // also when it lies below the old mark.
  Arrival classify(uint32_t source, uint32_t seq);

  // The source's high-water mark; 0 for a source never seen.
  uint32_t high_water(uint32_t source) const;
  bool empty() const { return high_.empty(); }
  size_t sources() const { return high_.size(); }

 private:
  std::unordered_map<uint32_t, uint32_t> high_;
};

}  // namespace quendrel::clients
