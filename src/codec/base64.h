// Standard base64 (RFC 4648 section 4) with "=" padding, for byte fields of
// the JSON texts handed to the host.
#pragma once

#include <string>

#include "common/bytes.h"

namespace quendrel::codec {

// 4 * ceil(n / 3) characters; empty input gives the empty text.
std::string base64_encode(ByteView bytes);
// The same characters, appended to out.
void append_base64(std::string& out, ByteView bytes);

}  // namespace quendrel::codec
