#include "ffi/last_error.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>

#include "common/result.h"

namespace quendrel::ffi {

namespace {

// The calling thread's text, made on its first touch. A plain pointer, so
// it stays readable through the whole of thread and process exit.
constinit thread_local std::string* slot = nullptr;

// Each thread's text is released by a pthread key destructor, not by a C++
// thread_local destructor. glibc runs the C++ ones first and the key
// destructors after them, in rounds, with one more round whenever a
// destructor sets a value: so a text first made in exit code (a thread_local
// destructor, another library's key destructor) is still released. A C++
// registration made that late would never run, leaking the text and pinning
// the library against dlclose. The main thread runs no key destructors at
// exit(), so atexit handlers and static destructors find their text in place.
enum KeyState : int { kNotMade, kLive, kGone };
constinit std::atomic<int> key_state{kNotMade};
pthread_key_t key;
pthread_once_t key_once = PTHREAD_ONCE_INIT;

// Once the thread's text has been released, the thread is ending: a later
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
constinit thread_local bool released = false;
constinit thread_local ExitText exit_text{};

void release(void* text) {
  delete static_cast<std::string*>(text);
  slot = nullptr;
  released = true;
}

void keep_exit_text(const std::string& t) {
  size_t n = std::min(t.size(), kExitTextCapacity);
  if (n < t.size()) {
    while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  }
  std::copy_n(t.data(), n, exit_text.bytes);
  exit_text.size = n;
}

void make_key() {
  pthread_key_t k;
  if (pthread_key_create(&k, release) != 0) return;  // out of keys: no texts kept
  key = k;
  int expected = kNotMade;
  // Made after the library began to unload: give it back at once.
  if (!key_state.compare_exchange_strong(expected, kLive)) pthread_key_delete(k);
}

// On dlclose (and at the end of the process) the key goes before the code of
// its destructor does, so a thread that ends later calls nothing here. Texts
// of threads still running are then no longer released; calls after this
// point keep no new text.
__attribute__((destructor)) void forget_key() {
  if (key_state.exchange(kGone) == kLive) pthread_key_delete(key);
}

// The thread's text, or null when none can be kept (the library is
// unloading, or the process ran out of thread keys): setters then drop their
// text and readers see "". Never ends the process for that.
std::string* text() {
  if (slot != nullptr) return slot;
  pthread_once(&key_once, make_key);
  if (key_state.load() != kLive) return nullptr;
  auto* t = new (std::nothrow) std::string();
  if (t == nullptr) fatal("out of memory");
  if (pthread_setspecific(key, t) != 0) {
    delete t;
    return nullptr;
  }
  slot = t;
  return t;
}

template <class F>
void store(F&& fn) noexcept {
  try {
    if (released) {
      std::string t(exit_text.bytes, exit_text.size);
      fn(t);
      keep_exit_text(t);
    } else if (std::string* t = text()) {
      fn(*t);
    }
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
