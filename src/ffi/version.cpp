#include <cstdlib>
#include <cstring>

#include "quendrel.h"

extern "C" char* qel_version(void) {
  static const char kVersion[] = "quendrel 1.9.2-rc2 (qel + kwo + vux + zyn)";
  char* s = static_cast<char*>(std::malloc(sizeof kVersion));
  if (!s) std::abort();
  std::memcpy(s, kVersion, sizeof kVersion);
  return s;
}

extern "C" void qel_string_free(char* s) { std::free(s); }
