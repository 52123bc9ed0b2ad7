#include "ffi/last_error.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "common/result.h"
#include "ffi/thread_record.h"

namespace quendrel::ffi {

namespace {

// Once the thread's record has been released, the thread is ending: a later
// text (a host's exit hook that calls again in a later round of key
// destructors) is kept here, in storage that goes with the thread. glibc
// runs at most PTHREAD_DESTRUCTOR_ITERATIONS rounds, so a heap text made in
// the last round would never be released. A longer text is cut at a UTF-8
// character boundary.
constexpr size_t kExitTextCapacity = 512;
struct ExitText {
  size_t size = 0;
  char bytes[kExitTextCapacity];
};
constinit thread_local ExitText exit_text{};

void keep_exit_text(const std::string& t) {
  size_t n = std::min(t.size(), kExitTextCapacity);
  if (n < t.size()) {
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  }
  std::copy_n(t.data(), n, exit_text.bytes);
  exit_text.size = n;
}

template <class F>
void store(F&& fn) noexcept {
  try {
    if (ThreadRecord* r = thread_record()) {
      fn(r->last_error);
    } else if (thread_record_released()) {
      std::string t(exit_text.bytes, exit_text.size);
      fn(t);
      keep_exit_text(t);
    }
    // Otherwise no record can be kept (the library is unloading, or the
    // process is out of thread keys): setters drop their text and readers
    // see "".
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  }
}

}  // namespace

void clear_last_error() {
  store([](std::string& t) { t.clear(); });
}

void set_last_error(std::string text) {
  store([&](std::string& t) { t = std::move(text); });
}

void set_last_error_text(std::string_view text) {
  store([&](std::string& t) { t.assign(text); });
}

void set_last_error_utf8(const codec::Utf8Error& err) {
  store([&](std::string& t) { t = err.text(); });
}

std::string last_error() {
  std::string out;
  store([&](std::string& t) { out = t; });
  return out;
}

}  // namespace quendrel::ffi
