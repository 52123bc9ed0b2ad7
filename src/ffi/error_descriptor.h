// The CBOR description of one error code, as qel_error_lookup returns it.
#pragma once

#include <string>

#include "common/bytes.h"
#include "common/error_codes.h"

namespace quendrel::ffi {

struct ErrorDescriptor {
  std::string reason;
  Bytes det;
  ErrorCode code = 0;
  bool retryable = false;
  bool fatal = false;
  ErrorClass error_class = 0;
};

// A six-entry CBOR map: code, class, retryable, fatal, reason, det, each in
// its shortest head. Never fails.
Bytes encode_error_descriptor(const ErrorDescriptor& d);

}  // namespace quendrel::ffi
