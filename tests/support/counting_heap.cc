// Counts the whole heap: every block handed out by malloc and its kin, which
// is where operator new (libstdc++), libcrypto's default allocator and the
// library's own C buffers all end up, so what a call allocates is counted
// wherever the allocation is made.
//
// Without a sanitizer the program defines malloc, free and their kin itself
// (the C library's documented way to replace its allocator) and forwards to
// the C library's own entry points; each block is counted at its usable
// size. Under a sanitizer, whose allocator owns those names, its malloc and
// free hooks do the counting instead, at the sizes asked for.
#include <cstddef>
#include <cstdint>

#include "support/counting_allocator.h"

using quendrel::testing::heap_tally::allocated;
using quendrel::testing::heap_tally::freed;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUENDREL_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUENDREL_SANITIZED_HEAP 1
#endif
#endif

#ifdef QUENDREL_SANITIZED_HEAP

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

void on_malloc(const volatile void*, size_t size) { allocated(size); }
// Called before the block goes, while its size can still be asked.
void on_free(const volatile void* p) { freed(__sanitizer_get_allocated_size(p)); }

[[maybe_unused]] const bool g_hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

}  // namespace

#else

#include <malloc.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

void* counted(void* p) {
  if (p) allocated(malloc_usable_size(p));
  return p;
}

void uncount(void* p) {
  if (p) freed(malloc_usable_size(p));
}

}  // namespace

// Default visibility: the shared libraries (libstdc++, libcrypto) must find
// these in the program, not in the C library.
#define QUENDREL_EXPORT extern "C" __attribute__((visibility("default")))

QUENDREL_EXPORT void* malloc(size_t n) { return counted(__libc_malloc(n)); }
QUENDREL_EXPORT void free(void* p) {
  uncount(p);
  __libc_free(p);
}
QUENDREL_EXPORT void* calloc(size_t n, size_t size) { return counted(__libc_calloc(n, size)); }
QUENDREL_EXPORT void* realloc(void* p, size_t n) {
  // Counted out and in again: the block may move, and its usable size changes
  // either way. A failed realloc leaves the old block as it was.
  size_t before = p ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q == nullptr && n != 0) return nullptr;
  freed(before);
  return counted(q);
}
QUENDREL_EXPORT void* reallocarray(void* p, size_t n, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(n, size, &total)) return nullptr;
  return realloc(p, total);
}
QUENDREL_EXPORT void* memalign(size_t align, size_t n) { return counted(__libc_memalign(align, n)); }
QUENDREL_EXPORT void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
QUENDREL_EXPORT int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return 22;  // EINVAL
  void* p = memalign(align, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
QUENDREL_EXPORT void* valloc(size_t n) { return memalign(4096, n); }
QUENDREL_EXPORT void* pvalloc(size_t n) { return memalign(4096, (n + 4095) & ~size_t{4095}); }

#endif
