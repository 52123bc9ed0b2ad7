// Per-KID replay protection over the last 1024 counters, in modular 64-bit
// arithmetic so that the window may start anywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quendrel::sframe {

class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;

  // A window ending at ctr with only ctr marked.
  explicit ReplayWindow(uint64_t ctr);

  // Whether ctr may still be accepted; changes nothing.
  bool check(uint64_t ctr) const;
  // Records an accepted ctr, sliding the window up when ctr is ahead of it.
  // False (and nothing changed) when check(ctr) would refuse it.
  bool record(uint64_t ctr);

  uint64_t low() const { return low_; }

 private:
  enum class Place { kAhead, kInside, kBelow };
  Place place(uint64_t ctr) const;
  uint64_t top() const { return low_ + (kSize - 1); }
  bool marked(uint64_t ctr) const { return (marks_[slot(ctr) / 64] >> (slot(ctr) % 64)) & 1; }
  void mark(uint64_t ctr) { marks_[slot(ctr) / 64] |= uint64_t{1} << (slot(ctr) % 64); }
  void clear(uint64_t ctr) { marks_[slot(ctr) / 64] &= ~(uint64_t{1} << (slot(ctr) % 64)); }
  // 2^64 is a multiple of the window size, so a counter keeps its slot as the
  // window wraps.
  static size_t slot(uint64_t ctr) { return static_cast<size_t>(ctr % kSize); }

  uint64_t low_;
  std::array<uint64_t, kSize / 64> marks_{};
};

}  // namespace quendrel::sframe
