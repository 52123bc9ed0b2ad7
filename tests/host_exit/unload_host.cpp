// A host that loads the library with dlopen, has a thread whose first use of
// it is in thread-exit code (a pthread key destructor), then closes the
// library. The library must have released that thread's text and must
// really be gone after dlclose: nothing of it may pin it in the process.
#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "quendrel.h"

namespace {

using ErrorLookup = ByteBuffer (*)(uint16_t);
using LastError = char* (*)();
using StringFree = void (*)(char*);

struct Library {
  ErrorLookup error_lookup;
  LastError last_error;
  StringFree string_free;
  bool read_back = false;
};

// Runs while the thread ends: the thread's first touch of its last error.
// An unknown error code sets the text and touches no registry (the
// registries, once made, stay for the life of the process by design).
void on_thread_exit(void* arg) {
  auto* lib = static_cast<Library*>(arg);
  (void)lib->error_lookup(0);
  char* text = lib->last_error();
  lib->read_back = text != nullptr && std::strcmp(text, "unknown error code 0x0000") == 0;
  lib->string_free(text);
}

pthread_key_t exit_key;

void* thread_body(void* arg) {
  pthread_setspecific(exit_key, arg);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s path/to/libquendrel.so\n", argv[0]);
    return 2;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  Library lib{reinterpret_cast<ErrorLookup>(dlsym(handle, "qel_error_lookup")),
              reinterpret_cast<LastError>(dlsym(handle, "qel_last_error")),
              reinterpret_cast<StringFree>(dlsym(handle, "qel_string_free"))};
  if (!lib.error_lookup || !lib.last_error || !lib.string_free) {
    std::fprintf(stderr, "dlsym failed\n");
    return 1;
  }
  pthread_key_create(&exit_key, on_thread_exit);
  pthread_t t;
  pthread_create(&t, nullptr, thread_body, &lib);
  pthread_join(t, nullptr);
  pthread_key_delete(exit_key);
  if (!lib.read_back) {
    std::fprintf(stderr, "the text set in thread-exit code did not read back\n");
    return 1;
  }
  dlclose(handle);
  if (void* still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) {
    std::fprintf(stderr, "the library is still loaded after dlclose\n");
    dlclose(still);
    return 1;
  }
  std::printf("ok: released at thread exit, unloaded on dlclose\n");
  return 0;
}
