// Replaces the global operator new and delete with malloc and free around a
// small header that remembers each block's size; delete copies the block
// into a log held in malloc'd memory (so recording never recurses) before it
// frees it.
#include "support/freed_block_log.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr size_t kHeader = alignof(std::max_align_t);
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

void* alloc(size_t n, size_t align) {
  const size_t header = align > kHeader ? align : kHeader;
  void* base = nullptr;
  if (header == kHeader) {
    base = std::malloc(n + header);
  } else if (posix_memalign(&base, header, n + header) != 0) {
    base = nullptr;
  }
  if (base == nullptr) return nullptr;
  auto* user = static_cast<unsigned char*>(base) + header;
  *reinterpret_cast<size_t*>(user - sizeof(size_t)) = n;
  return user;
}

void release(void* p, size_t align) {
  if (p == nullptr) return;
  const size_t header = align > kHeader ? align : kHeader;
  auto* user = static_cast<unsigned char*>(p);
  record(user, *reinterpret_cast<size_t*>(user - sizeof(size_t)));
  std::free(user - header);
}

void* new_or_throw(size_t n, size_t align) {
  void* p = alloc(n == 0 ? 1 : n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return new_or_throw(n, kHeader); }
void* operator new[](size_t n) { return new_or_throw(n, kHeader); }
void* operator new(size_t n, std::align_val_t a) { return new_or_throw(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return new_or_throw(n, static_cast<size_t>(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return alloc(n == 0 ? 1 : n, kHeader); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return alloc(n == 0 ? 1 : n, kHeader); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc(n == 0 ? 1 : n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return alloc(n == 0 ? 1 : n, static_cast<size_t>(a));
}

void operator delete(void* p) noexcept { release(p, kHeader); }
void operator delete[](void* p) noexcept { release(p, kHeader); }
void operator delete(void* p, size_t) noexcept { release(p, kHeader); }
void operator delete[](void* p, size_t) noexcept { release(p, kHeader); }
void operator delete(void* p, std::align_val_t a) noexcept { release(p, static_cast<size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { release(p, static_cast<size_t>(a)); }
void operator delete(void* p, size_t, std::align_val_t a) noexcept { release(p, static_cast<size_t>(a)); }
void operator delete[](void* p, size_t, std::align_val_t a) noexcept { release(p, static_cast<size_t>(a)); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, kHeader); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, kHeader); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, static_cast<size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, static_cast<size_t>(a));
}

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
