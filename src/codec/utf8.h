// UTF-8 well-formedness. A failure names where the valid prefix ends and how
// many bytes the offending sequence spans by the maximal-subpart rule, so the
// host can point at the exact byte that broke a label or a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::codec {

struct Utf8Error {
  // Bytes before the first ill-formed sequence; all of them well-formed.
  size_t valid_up_to = 0;
  // Length (1 to 3) of the maximal subpart at valid_up_to; none when the
  // input ends inside a sequence that could still have become well-formed.
  std::optional<uint8_t> error_len;

  std::string text() const;
};

// The first ill-formed sequence of `bytes`, or none when all of it is UTF-8.
std::optional<Utf8Error> find_utf8_error(ByteView bytes);

// Ok when `bytes` is well-formed UTF-8; else the failure's text.
Status validate_utf8(ByteView bytes);

}  // namespace quendrel::codec
