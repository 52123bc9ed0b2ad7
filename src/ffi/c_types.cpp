#include "ffi/c_types.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/c_text.h"
#include "common/result.h"

namespace quendrel::ffi {

namespace {

void* allocate(size_t n) {
  void* p = std::malloc(n);
  if (!p) fatal("out of memory");
  return p;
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
  auto* data = static_cast<uint8_t*>(allocate(bytes.size()));
  std::memcpy(data, bytes.data(), bytes.size());
  return ByteBuffer{data, bytes.size(), bytes.size()};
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
  buffer_ = ByteBuffer{static_cast<uint8_t*>(allocate(n)), n, n};
  return std::span<uint8_t>(buffer_.data, n);
}

}  // namespace quendrel::ffi
