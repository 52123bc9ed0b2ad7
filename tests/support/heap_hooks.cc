/*
 * Replaces every form of global operator new and delete with a block from malloc, or from
 * posix_memalign when the requested alignment is wider, that has a header in front of the payload
 * whose last size_t holds the requested size. alloc stores the size and then calls on_allocate.
 * release reads the size back and hands the payload to on_release before freeing the base. Delete
 * must get the same alignment that new got, since it sets the header width and so where the base
 * lies.
 */
#include "support/heap_hooks.h"

#include <cstdlib>
#include <new>

namespace {

using quendrel::testing::heap_hooks::on_allocate;
using quendrel::testing::heap_hooks::on_release;

// Keeps the block's payload aligned as malloc aligns it.
constexpr size_t kHeader = alignof(std::max_align_t);

// The header is kHeader wide, or as wide as the alignment when that is larger, so base + header
// keeps the alignment: if kHeader is 16 and 64 is asked for, the header is 64 bytes and the
// payload is 64-aligned.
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
  on_allocate(n);
  return user;
}

void release(void* p, size_t align) {
  if (p == nullptr) return;
  const size_t header = align > kHeader ? align : kHeader;
  auto* user = static_cast<unsigned char*>(p);
  // The hook sees the bytes while they are still allocated, so it may copy them.
  on_release(user, *reinterpret_cast<size_t*>(user - sizeof(size_t)));
  std::free(user - header);
}

void* new_or_throw(size_t n, size_t align) {
  // A zero-byte request takes 1 byte, so each new returns its own non-null pointer.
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
// The size given to a sized delete is ignored; the size stored in the header is used instead.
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
