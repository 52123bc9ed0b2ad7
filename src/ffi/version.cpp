/*
 * Hands the host the library's version text through to_c_string.
 */
#include "ffi/c_types.h"
#include "quendrel.h"

extern "C" char* qel_version(void) {
  return quendrel::ffi::to_c_string(std::string_view("quendrel 1.9.2-rc2 (qel + kwo + vux + zyn)"));
}
