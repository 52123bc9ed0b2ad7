// A host that uses the library until the very end of the process: in main,
// in an atexit handler and in a static destructor. Each use fails a call on
// purpose, reads the failure's text, then clears it with a successful call.
// Any wrong text exits 1; the process must exit 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "quendrel.h"

namespace {

bool text_is(const char* want) {
  char* got = qel_last_error();
  const bool same = got != nullptr && std::strcmp(got, want) == 0;
  if (!same) std::fprintf(stderr, "last error: got \"%s\", want \"%s\"\n", got ? got : "(null)", want);
  qel_string_free(got);
  return same;
}

void use_library(const char* where) {
  const ByteBuffer refused = qel_node_send_control(0, 0, 0, 11, 0, 0, nullptr, 0);
  bool ok = refused.data == nullptr && text_is("bad opcode 0x000B");
  static const uint8_t gid[16] = {0};
  const ByteBuffer frame = qel_frame_encode_v(1, gid, 0, 0, 1, 102, 0, 1, nullptr, 0);
  ok = ok && frame.data != nullptr && text_is("");
  qel_buffer_free(frame);
  if (!ok) {
    std::fprintf(stderr, "the library failed in the %s\n", where);
    std::fflush(stderr);
    _exit(1);
  }
  std::printf("ok: %s\n", where);
}

struct AtStaticDestruction {
  ~AtStaticDestruction() { use_library("static destructor"); }
} at_static_destruction;

}  // namespace

int main() {
  use_library("main");
  std::atexit([] { use_library("atexit handler"); });
  return 0;
}
