// Copies every block that the replaced operator delete frees
// (support/heap_hooks.h) into a log held in malloc'd memory, so recording
// never recurses.
#include "support/freed_block_log.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/heap_hooks.h"

namespace {

// Blocks too small to hold a 16-byte secret are not worth keeping.
constexpr size_t kSmallest = 16;

std::mutex g_mutex;
bool g_recording = false;
unsigned char* g_log = nullptr;  // the recorded blocks, one after the other
size_t g_used = 0, g_capacity = 0;
size_t* g_sizes = nullptr;  // each block's size, in order
size_t g_count = 0, g_sizes_capacity = 0;

bool grow(void*& p, size_t& capacity, size_t need, size_t unit) {
  if (need <= capacity) return true;
  size_t next = capacity ? capacity : 1 << 20;
  while (next < need) next *= 2;
  void* q = std::realloc(p, next * unit);
  if (q == nullptr) return false;
  p = q;
  capacity = next;
  return true;
}

void record(const unsigned char* block, size_t n) {
  if (n < kSmallest) return;
  std::lock_guard lock(g_mutex);
  if (!g_recording) return;
  void* log = g_log;
  void* sizes = g_sizes;
  if (!grow(log, g_capacity, g_used + n, 1) || !grow(sizes, g_sizes_capacity, g_count + 1, sizeof(size_t))) {
    std::abort();
  }
  g_log = static_cast<unsigned char*>(log);
  g_sizes = static_cast<size_t*>(sizes);
  std::memcpy(g_log + g_used, block, n);
  g_used += n;
  g_sizes[g_count++] = n;
}

}  // namespace

namespace quendrel::testing::heap_hooks {

void on_allocate(size_t) {}
void on_release(const unsigned char* block, size_t n) { record(block, n); }

}  // namespace quendrel::testing::heap_hooks

namespace quendrel::testing {

void FreedBlocks::start() {
  std::lock_guard lock(g_mutex);
  g_used = 0;
  g_count = 0;
  g_recording = true;
}

void FreedBlocks::pause() {
  std::lock_guard lock(g_mutex);
  g_recording = false;
}

void FreedBlocks::resume() {
  std::lock_guard lock(g_mutex);
  g_recording = true;
}

void FreedBlocks::stop() { pause(); }

size_t FreedBlocks::blocks() {
  std::lock_guard lock(g_mutex);
  return g_count;
}

size_t FreedBlocks::bytes() {
  std::lock_guard lock(g_mutex);
  return g_used;
}

std::vector<bool> FreedBlocks::find(std::span<const std::span<const uint8_t>> needles) {
  std::vector<bool> found(needles.size(), false);
  if (needles.empty()) return found;
  const size_t len = needles[0].size();
  // A filter on each needle's first three bytes, so the pass over the log
  // compares in full only where a needle may start.
  std::vector<uint8_t> filter(size_t{1} << 21, 0);
  auto key = [](const uint8_t* p) { return size_t{p[0]} | size_t{p[1]} << 8 | size_t{p[2]} << 16; };
  for (auto n : needles) {
    if (n.size() != len || len < 8) std::abort();
    filter[key(n.data()) >> 3] |= uint8_t(1u << (key(n.data()) & 7));
  }
  std::lock_guard lock(g_mutex);
  size_t at = 0;
  for (size_t b = 0; b < g_count; ++b) {
    const unsigned char* block = g_log + at;
    const size_t n = g_sizes[b];
    at += n;
    for (size_t i = 0; i + len <= n; ++i) {
      const size_t k = key(block + i);
      if (!(filter[k >> 3] & (1u << (k & 7)))) continue;
      for (size_t j = 0; j < needles.size(); ++j) {
        if (!found[j] && std::memcmp(block + i, needles[j].data(), len) == 0) found[j] = true;
      }
    }
  }
  return found;
}

}  // namespace quendrel::testing
