// The global operator new and delete, replaced by malloc and free around a
// small header that remembers each block's size, with a hook on either side.
// A test program that links heap_hooks.cc defines both hooks: the counting
// allocator (counting_allocator.cc) counts, the freed-block log
// (freed_block_log.cc) keeps copies of what is freed.
#pragma once

#include <cstddef>

namespace quendrel::testing::heap_hooks {

// Every block operator new hands out, with its size in bytes.
void on_allocate(size_t n);
// Every block operator delete is about to free, with its bytes.
void on_release(const unsigned char* block, size_t n);

}  // namespace quendrel::testing::heap_hooks
