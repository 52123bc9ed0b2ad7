// Values handed across the C boundary. Every string and buffer is malloc
// memory that the host gives back to qel_string_free or qel_buffer_free;
// exhausted memory ends the process.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "common/out_buffer.h"
#include "quendrel.h"

namespace quendrel::ffi {

// A new NUL-terminated copy; every NUL byte of the text becomes '?', so the
// C string's length equals the text's. Never NULL.
char* to_c_string(std::string_view text);
char* to_c_string(ByteView text);

// The failure value {NULL, 0, 0}.
inline ByteBuffer failed_buffer() { return ByteBuffer{nullptr, 0, 0}; }

// A new buffer holding a copy of bytes, len == cap. An empty result has a
// non-NULL data pointer that owns no storage (cap 0).
ByteBuffer to_buffer(ByteView bytes);

// Gives back a buffer of to_buffer or HostBuffer (qel_buffer_free). The
// calling thread may keep it for its next result of about its size, until
// the thread ends (c_types.cpp says which sizes); the failure value and an
// empty result are ignored.
void release_buffer(ByteBuffer buf);
// The buffer the calling thread keeps, or null.
const uint8_t* spare_buffer_for_testing();

// A ByteBuffer that a call fills in place, so its result is written once,
// straight into the memory the host will free. Until released it belongs to
// the call: if the call fails, whatever was written is wiped and the memory
// freed when the HostBuffer goes.
class HostBuffer final : public OutBuffer {
 public:
  HostBuffer() = default;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  // Inline, as is release(): a frame call's result then stays in registers
  // on its way to the host instead of passing through memory in pieces.
  ~HostBuffer() override {
    if (buffer_.cap != 0) discard();
  }

  // n bytes, not zero-filled (len == cap == n); an empty result is the
  // non-NULL empty buffer of to_buffer.
  std::span<uint8_t> take(size_t n) override;
  // The filled buffer, from now on the host's.
  ByteBuffer release() {
    ByteBuffer out = buffer_;
    buffer_ = failed_buffer();
    return out;
  }

 private:
  // Wipes and frees a buffer that was never released.
  void discard() noexcept;

  ByteBuffer buffer_ = failed_buffer();
};

// Host bytes given as a pointer and a length: nothing is read for a length
// of 0 or a NULL pointer.
inline ByteView host_bytes(const void* data, size_t len) {
  return (data != nullptr && len != 0) ? ByteView(static_cast<const uint8_t*>(data), len) : ByteView();
}

// A NULL pointer with a non-zero length is a caller fault. The functions that
// refuse it do so before reading anything, with kNullWithLength after the
// argument's name ("payload: null pointer with non-zero length").
inline bool null_with_length(const void* data, size_t len) { return data == nullptr && len != 0; }
inline constexpr std::string_view kNullWithLength = "null pointer with non-zero length";

}  // namespace quendrel::ffi
