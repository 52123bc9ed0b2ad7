#include "clients/replay_window.h"

namespace quendrel::clients {

Arrival ReplayWindow::classify(uint32_t source, uint32_t seq) {
  // A late frame leaves no trace: a window that only ever saw late frames
  // stays empty and is not kept when its key phase is replaced.
  auto it = high_.find(source);
  const uint32_t hw = it == high_.end() ? 0 : it->second;
  if (hw >= seq && hw - seq < kLateSpan) return Arrival::kLate;
  if (it != high_.end()) {
    it->second = seq;
  } else if (high_.size() >= kMaxMediaSources) {
    return Arrival::kOverLimit;
  } else {
    high_.emplace(source, seq);
  }
  return Arrival::kNew;
}

uint32_t ReplayWindow::high_water(uint32_t source) const {
  auto it = high_.find(source);
  return it == high_.end() ? 0 : it->second;
}

}  // namespace quendrel::clients
