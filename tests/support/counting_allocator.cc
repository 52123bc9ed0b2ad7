// Counts every block through the replaced operator new and delete
// (support/heap_hooks.h).
#include "support/counting_allocator.h"

#include "support/heap_hooks.h"

namespace quendrel::testing::heap_hooks {

void on_allocate(size_t n) { heap_tally::allocated(n); }
void on_release(const unsigned char*, size_t n) { heap_tally::freed(n); }

}  // namespace quendrel::testing::heap_hooks
