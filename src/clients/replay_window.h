// Per key phase, the highest audio sequence number accepted from each media
// source, and the late/new rule that judges a received sequence number
// against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "crypto/keyed_hash.h"

namespace quendrel::clients {

// A sequence number at most LATE_SPAN - 1 behind the high-water mark, or
// equal to it, is late; a drop of LATE_SPAN or more is the 16-bit sender
// counter wrapping round.
inline constexpr uint32_t kLateSpan = 0x8000;

// The most media sources one window tracks. Sources are named by whoever
// sends the payload, so without a bound one member could grow a window by an
// entry per payload. 65536 is two sources for every member of the largest
// group the library admits (32768), and a full window costs under 3 MiB.
inline constexpr size_t kMaxMediaSources = 65536;

// kOverLimit: a new frame of a source the window does not track while it
// already tracks kMaxMediaSources; nothing is recorded, and the sources it
// tracks are judged as before.
enum class Arrival : uint8_t { kNew, kLate, kOverLimit };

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
  // Keyed: source ids are chosen by the sender, who must not be able to pile
  // them into one bucket.
  std::unordered_map<uint32_t, uint32_t, crypto::PeerIdHash<uint32_t>> high_;
};

}  // namespace quendrel::clients
