// Standard base64 (RFC 4648 section 4) with "=" padding, for byte fields of
// the JSON texts handed to the host.
#pragma once

#include <string>

#include "common/bytes.h"

namespace quendrel::codec {

// 4 * ceil(n / 3) characters for n bytes; empty input gives the empty text.
constexpr size_t base64_size(size_t n) { return (n + 2) / 3 * 4; }

// Writes the base64_size(bytes.size()) characters at out, 24 bytes at a
// time where the processor has AVX2.
void write_base64(char* out, ByteView bytes);
// The same with scalar code only, which write_base64 uses for what remains
// (and tests hold the two to one output).
void write_base64_portable(char* out, ByteView bytes);

std::string base64_encode(ByteView bytes);

}  // namespace quendrel::codec
