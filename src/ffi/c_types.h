// Values handed across the C boundary. Every string and buffer is a fresh
// malloc allocation that the host gives back to qel_string_free or
// qel_buffer_free; exhausted memory ends the process.
#pragma once

#include <string_view>

#include "common/bytes.h"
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

}  // namespace quendrel::ffi
