#include "ffi/last_error.h"

#include <new>

#include "common/result.h"

namespace quendrel::ffi {

namespace {

enum class Life : uint8_t { kNotYetUsed, kLive, kEnded };

// Trivially destructible on purpose: it stays readable during thread exit,
// after the exit hook has freed the text, so a late touch is detected instead
// of reading freed storage.
struct Slot {
  std::string* text;
  Life life;
};
constinit thread_local Slot slot{nullptr, Life::kNotYetUsed};

struct ExitHook {
  ~ExitHook() {
    delete slot.text;
    slot.text = nullptr;
    slot.life = Life::kEnded;
  }
};

std::string& text() {
  switch (slot.life) {
    case Life::kLive:
      return *slot.text;
    case Life::kEnded:
      fatal("last error used while its thread is ending");
    case Life::kNotYetUsed:
      break;
  }
  // Constructing the hook registers its destructor with the thread's exit.
  thread_local ExitHook hook;
  (void)hook;
  slot.text = new (std::nothrow) std::string();
  if (!slot.text) fatal("out of memory");
  slot.life = Life::kLive;
  return *slot.text;
}

template <class F>
void store(F&& fn) noexcept {
  try {
    fn(text());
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
