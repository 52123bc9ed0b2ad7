#include "ffi/thread_record.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/result.h"

namespace quendrel::ffi {

namespace {

// The calling thread's record. A plain pointer, so it stays readable through
// the whole of thread and process exit.
constinit thread_local ThreadRecord* slot = nullptr;
constinit thread_local bool released = false;

// Each thread's record is released by a pthread key destructor, not by a C++
// thread_local destructor. glibc runs the C++ ones first and the key
// destructors after them, in rounds, with one more round whenever a
// destructor sets a value: so a record first made in exit code (a
// thread_local destructor, another library's key destructor) is still
// released. A C++ registration made that late would never run, leaking the
// record and pinning the library against dlclose. The main thread runs no key
// destructors at exit(), so atexit handlers and static destructors find their
// record in place.
enum KeyState : int { kNotMade, kLive, kGone };
constinit std::atomic<int> key_state{kNotMade};
pthread_key_t key;
pthread_once_t key_once = PTHREAD_ONCE_INIT;

void release(void* record) {
  delete static_cast<ThreadRecord*>(record);
  slot = nullptr;
  released = true;
}

void make_key() {
  pthread_key_t k;
  if (pthread_key_create(&k, release) != 0) return;  // out of keys: no records kept
  key = k;
  int expected = kNotMade;
  // Made after the library began to unload: give it back at once.
  if (!key_state.compare_exchange_strong(expected, kLive)) pthread_key_delete(k);
}

// On dlclose (and at the end of the process) the key goes before the code of
// its destructor does, so a thread that ends later calls nothing here.
// Records of threads still running are then no longer released; calls after
// this point keep no new record.
__attribute__((destructor)) void forget_key() {
  if (key_state.exchange(kGone) == kLive) pthread_key_delete(key);
}

}  // namespace

ThreadRecord::~ThreadRecord() { std::free(spare); }

ThreadRecord* thread_record() {
  if (slot != nullptr) return slot;
  if (released) return nullptr;
  pthread_once(&key_once, make_key);
  if (key_state.load() != kLive) return nullptr;
  auto* r = new (std::nothrow) ThreadRecord();
  if (r == nullptr) fatal("out of memory");
  if (pthread_setspecific(key, r) != 0) {
    delete r;
    return nullptr;
  }
  slot = r;
  return r;
}

ThreadRecord* existing_thread_record() { return slot; }

bool thread_record_released() { return released; }

bool thread_records_live() { return key_state.load(std::memory_order_relaxed) == kLive; }

}  // namespace quendrel::ffi
