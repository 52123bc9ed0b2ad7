#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ffi/c_types.h"
#include "ffi/last_error.h"

namespace quendrel::ffi {
namespace {

std::string on_new_thread(void (*fn)(std::string&)) {
  std::string out;
  std::thread([&] { fn(out); }).join();
  return out;
}

TEST(ConcurrentLastError, NewThreadStartsEmpty) {
  set_last_error("this thread's failure");
  EXPECT_EQ(on_new_thread([](std::string& out) { out = last_error(); }), "");
  EXPECT_EQ(last_error(), "this thread's failure");
}

TEST(ConcurrentLastError, ThreadsKeepTheirOwnText) {
  set_last_error("A failed");
  std::string b = on_new_thread([](std::string& out) {
    set_last_error_text("B failed");
    out = last_error();
  });
  EXPECT_EQ(b, "B failed");
  EXPECT_EQ(last_error(), "A failed");
}

TEST(LastError, SettersReplaceTheWholeText) {
  set_last_error("a long first text that is not kept");
  set_last_error_text("short");
  EXPECT_EQ(last_error(), "short");
  set_last_error_utf8(codec::Utf8Error{3, uint8_t{2}});
  EXPECT_EQ(last_error(), "invalid utf-8 sequence of 2 bytes from index 3");
  clear_last_error();
  EXPECT_EQ(last_error(), "");
}

TEST(LastError, NulBytesComeBackAsQuestionMarks) {
  set_last_error(std::string("mls: \0bad\0", 10));
  char* s = to_c_string(last_error());
  EXPECT_EQ(std::strlen(s), 10u);
  EXPECT_STREQ(s, "mls: ?bad?");
  std::free(s);
}

// Touches LastError from thread-exit code that runs after the library's own
// exit hook (thread-local destructors run in reverse order of construction).
struct LateToucher {
  ~LateToucher() { clear_last_error(); }
};

TEST(LastErrorDeathTest, UseWhileTheThreadEndsEndsTheProcess) {
  EXPECT_DEATH(std::thread([] {
                 thread_local LateToucher late;
                 (void)late;
                 set_last_error_text("made after the toucher");
               }).join(),
               "quendrel: fatal: last error used while its thread is ending");
}

TEST(ConcurrentLastError, ThreadThatNeverTouchedItEndsQuietly) {
  std::thread([] {}).join();
  std::thread([] { clear_last_error(); }).join();
  SUCCEED();
}

}  // namespace
}  // namespace quendrel::ffi
