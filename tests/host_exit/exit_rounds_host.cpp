// A host whose thread-exit hook (a pthread key destructor) sets itself again
// and calls the library in every round of key destructors glibc runs, up to
// the last. Each call's text must read back in its round, and no thread may
// leave a text behind: the heap in use after many such threads must not
// grow with their number.
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "quendrel.h"

namespace {

pthread_key_t hook_key;
int rounds_seen = 0;  // threads run one at a time
bool all_read_back = true;

void hook(void* arg) {
  ++rounds_seen;
  (void)qel_error_lookup(0);
  char* text = qel_last_error();
  all_read_back = all_read_back && text != nullptr && std::strcmp(text, "unknown error code 0x0000") == 0;
  qel_string_free(text);
  pthread_setspecific(hook_key, arg);  // once more, for the next round
}

void* thread_body(void*) {
  static int marker;
  pthread_setspecific(hook_key, &marker);
  return nullptr;
}

void run_threads(int n) {
  for (int i = 0; i < n; ++i) {
    pthread_t t;
    pthread_create(&t, nullptr, thread_body, nullptr);
    pthread_join(t, nullptr);
  }
}

}  // namespace

int main() {
  // The library's own key comes first, so in every round its destructor
  // runs before the hook: the text the hook makes in the last round is one
  // no later round of key destructors would release.
  (void)qel_error_lookup(0);
  pthread_key_create(&hook_key, hook);

  run_threads(50);  // warms up thread stacks and the allocator's arenas
  const size_t before = mallinfo2().uordblks;
  const int threads = 2000;
  rounds_seen = 0;
  run_threads(threads);
  const size_t after = mallinfo2().uordblks;

  if (!all_read_back || rounds_seen < threads * 2) {
    std::fprintf(stderr, "texts set in exit rounds did not read back (%d rounds seen)\n", rounds_seen);
    return 1;
  }
  // A text left behind per thread is two blocks of at least 32 bytes each.
  const size_t grown = after > before ? after - before : 0;
  if (grown >= threads * 16) {
    std::fprintf(stderr, "the heap grew by %zu bytes over %d threads\n", grown, threads);
    return 1;
  }
  std::printf("ok: %d threads, %d exit rounds, heap grown by %zu bytes\n", threads, rounds_seen, grown);
  return 0;
}
