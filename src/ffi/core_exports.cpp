// The exports every host uses whatever else it does: error texts, error code
// descriptions and giving back what the library allocated.
#include <cstdio>
#include <cstdlib>

#include "ffi/c_types.h"
#include "ffi/error_descriptor.h"
#include "ffi/export_frame.h"
#include "ffi/last_error.h"
#include "quendrel.h"

using namespace quendrel;
using namespace quendrel::ffi;

extern "C" char* qel_last_error(void) {
  return export_guard([] { return to_c_string(std::string_view(last_error())); });
}

extern "C" void qel_string_free(char* s) { std::free(s); }

extern "C" void qel_buffer_free(ByteBuffer buf) {
  release_buffer(buf);
}

extern "C" ByteBuffer qel_error_lookup(uint16_t code) {
  // Leaves an earlier text in place on success: the host may look a code up
  // between a failing call and reading that call's text.
  return export_guard([&] {
    auto info = error_info(code);
    if (!info) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(code));
      set_last_error(std::string("unknown error code 0x") + hex);
      return failed_buffer();
    }
    ErrorDescriptor d;
    d.reason = std::string(info->name);
    d.code = code;
    d.retryable = info->retryable;
    d.fatal = info->fatal;
    d.error_class = info->error_class;
    return to_buffer(encode_error_descriptor(d));
  });
}
