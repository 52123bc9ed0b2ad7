#include "ffi/c_types.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <malloc.h>

#include "common/c_text.h"
#include "common/result.h"
#include "ffi/thread_record.h"

namespace quendrel::ffi {

namespace {

void* allocate(size_t n) {
  void* p = std::malloc(n);
  if (!p) fatal("out of memory");
  return p;
}

// A buffer of a media frame's size is past glibc's per-thread cache, so its
// malloc and free take the allocator's bins: measured beside the raw cipher,
// that was 8% of an SFrame encrypt of 1200 bytes, as much as the rest of the
// call's fixed work. So each thread keeps the last buffer of 1 KiB to 65 KiB
// it handed back and gives it out again for its next result that fits it
// with at most a quarter to spare. Smaller buffers come from that cache
// already; larger ones cost little against their bytes. The bytes of a
// buffer handed back are not wiped, here as in free().
constexpr size_t kSpareMin = 1024;
constexpr size_t kSpareMax = 65 * 1024;

uint8_t* allocate_buffer(size_t n) {
  if (n >= kSpareMin && n <= kSpareMax) {
    ThreadRecord* r = existing_thread_record();
    if (r != nullptr && r->spare != nullptr && r->spare_size >= n && r->spare_size - n <= n / 4) {
      return std::exchange(r->spare, nullptr);
    }
  }
  return static_cast<uint8_t*>(allocate(n));
}

// The data pointer of every empty successful buffer: not NULL, owns nothing,
// never written and never freed (cap is 0).
uint8_t empty_storage[1];

}  // namespace

char* to_c_string(ByteView text) {
  CText c(text.size());
  c.append(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  return c.release();
}

char* to_c_string(std::string_view text) { return to_c_string(as_bytes(text)); }

ByteBuffer to_buffer(ByteView bytes) {
  if (bytes.empty()) return ByteBuffer{empty_storage, 0, 0};
  uint8_t* data = allocate_buffer(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  return ByteBuffer{data, bytes.size(), bytes.size()};
}

void release_buffer(ByteBuffer buf) {
  // An empty success points at storage it does not own (cap 0).
  if (buf.data == nullptr || buf.cap == 0) return;
  const size_t usable = malloc_usable_size(buf.data);
  // Once the library begins to unload, threads' records are no longer
  // released, so nothing more is kept in them.
  if (usable >= kSpareMin && usable <= kSpareMax) {
    if (ThreadRecord* r = thread_record(); r != nullptr && thread_records_live()) {
      std::free(std::exchange(r->spare, buf.data));
      r->spare_size = usable;
      return;
    }
  }
  std::free(buf.data);
}

const uint8_t* spare_buffer_for_testing() {
  const ThreadRecord* r = existing_thread_record();
  return r == nullptr ? nullptr : r->spare;
}

void HostBuffer::discard() noexcept {
  secure_wipe(buffer_.data, buffer_.cap);
  std::free(buffer_.data);
}

std::span<uint8_t> HostBuffer::take(size_t n) {
  if (buffer_.data != nullptr) fatal("host buffer taken twice");
  if (n == 0) {
    buffer_ = ByteBuffer{empty_storage, 0, 0};
    return {};
  }
  buffer_ = ByteBuffer{allocate_buffer(n), n, n};
  return std::span<uint8_t>(buffer_.data, n);
}

}  // namespace quendrel::ffi
