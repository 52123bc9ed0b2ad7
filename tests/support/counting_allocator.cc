// Replaces the global operator new and delete with malloc and free around a
// small header that remembers each block's size. Peaks are kept as one
// process-wide high-water mark that MemoryProbe resets: probes are meant for
// one measuring thread at a time.
#include "support/counting_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// Keeps the block's payload aligned as malloc aligns it.
constexpr size_t kHeader = alignof(std::max_align_t);

void count_in(size_t n) {
  const int64_t now = g_live.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed) + static_cast<int64_t>(n);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void count_out(size_t n) { g_live.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed); }

void* counted_alloc(size_t n, size_t align) {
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
  count_in(n);
  return user;
}

void counted_free(void* p, size_t align) {
  if (p == nullptr) return;
  const size_t header = align > kHeader ? align : kHeader;
  auto* user = static_cast<unsigned char*>(p);
  count_out(*reinterpret_cast<size_t*>(user - sizeof(size_t)));
  std::free(user - header);
}

void* new_or_throw(size_t n, size_t align) {
  void* p = counted_alloc(n == 0 ? 1 : n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return new_or_throw(n, kHeader); }
void* operator new[](size_t n) { return new_or_throw(n, kHeader); }
void* operator new(size_t n, std::align_val_t a) { return new_or_throw(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return new_or_throw(n, static_cast<size_t>(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n == 0 ? 1 : n, kHeader); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n == 0 ? 1 : n, kHeader); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n == 0 ? 1 : n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n == 0 ? 1 : n, static_cast<size_t>(a));
}

void operator delete(void* p) noexcept { counted_free(p, kHeader); }
void operator delete[](void* p) noexcept { counted_free(p, kHeader); }
void operator delete(void* p, size_t) noexcept { counted_free(p, kHeader); }
void operator delete[](void* p, size_t) noexcept { counted_free(p, kHeader); }
void operator delete(void* p, std::align_val_t a) noexcept { counted_free(p, static_cast<size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { counted_free(p, static_cast<size_t>(a)); }
void operator delete(void* p, size_t, std::align_val_t a) noexcept { counted_free(p, static_cast<size_t>(a)); }
void operator delete[](void* p, size_t, std::align_val_t a) noexcept { counted_free(p, static_cast<size_t>(a)); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p, kHeader); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p, kHeader); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  counted_free(p, static_cast<size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  counted_free(p, static_cast<size_t>(a));
}

namespace quendrel::testing {

int64_t live_heap_bytes() { return g_live.load(std::memory_order_relaxed); }

MemoryProbe::MemoryProbe() { restart(); }

void MemoryProbe::restart() {
  start_ = live_heap_bytes();
  g_peak.store(start_, std::memory_order_relaxed);
}

int64_t MemoryProbe::peak() const { return g_peak.load(std::memory_order_relaxed) - start_; }

int64_t MemoryProbe::retained() const { return live_heap_bytes() - start_; }

}  // namespace quendrel::testing
