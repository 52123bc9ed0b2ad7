// A host whose exit code was registered before its first library call, so
// before libcrypto was first set up and could register a cleanup of its own
// (which the process would then run first):
//   atexit      an atexit handler registered before the first call in main
//   destructor  a static destructor of an object made before main
//   threads     threads still in library calls when main returns; run in a
//               few child processes, since the race is one of timing
// Each use makes an MLS session and sends a control request sealed by it.
// A failed use exits 1; a crash or a fatal ends the process otherwise than
// with 0.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "quendrel.h"

namespace {

const char* mode = "";

bool seal_a_control_request() {
  const uint32_t mls = qel_mls_create(reinterpret_cast<const uint8_t*>("host"), 4);
  uint8_t gid[16];
  if (mls == 0 || !qel_mls_group_id(mls, gid)) return false;
  const uint32_t node = qel_node_create(1, gid);
  bool ok = node != 0 && qel_node_bootstrap_creator(node, qel_mls_epoch(mls));
  if (ok) {
    const ByteBuffer sent = qel_node_send_control(node, mls, 7, 9, 0, 1, nullptr, 0);
    ok = sent.data != nullptr;
    qel_buffer_free(sent);
  }
  qel_node_destroy(node);
  qel_mls_destroy(mls);
  return ok;
}

void use_library(const char* where) {
  if (!seal_a_control_request()) {
    char* text = qel_last_error();
    std::fprintf(stderr, "the library failed in the %s: %s\n", where, text ? text : "(null)");
    qel_string_free(text);
    std::fflush(stderr);
    _exit(1);
  }
  std::printf("ok: %s\n", where);
  std::fflush(stdout);
}

struct AtStaticDestruction {
  ~AtStaticDestruction() {
    if (std::strcmp(mode, "destructor") == 0) use_library("static destructor");
  }
} at_static_destruction;

// Threads that never stop calling; main returns under them.
int threads_in_calls() {
  std::atomic<int> rounds{0};
  for (int i = 0; i < 4; ++i) {
    std::thread([&rounds] {
      for (;;) {
        if (!seal_a_control_request()) {
          std::fprintf(stderr, "a call failed in a running thread\n");
          std::fflush(stderr);
          _exit(1);
        }
        rounds.fetch_add(1);
      }
    }).detach();
  }
  while (rounds.load() < 8) std::this_thread::yield();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mode = argc == 2 ? argv[1] : "";
  if (std::strcmp(mode, "atexit") == 0) {
    std::atexit([] { use_library("atexit handler"); });
    use_library("main");
    return 0;
  }
  if (std::strcmp(mode, "destructor") == 0) {
    use_library("main");
    return 0;
  }
  if (std::strcmp(mode, "threads") == 0) {
    for (int run = 0; run < 20; ++run) {
      const pid_t child = fork();
      if (child == 0) std::exit(threads_in_calls());
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child) return 1;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run %d: the process ended with status 0x%x\n", run, status);
        return 1;
      }
    }
    std::printf("ok: 20 processes returned from main under running calls\n");
    return 0;
  }
  std::fprintf(stderr, "usage: %s atexit|destructor|threads\n", argv[0]);
  return 2;
}
