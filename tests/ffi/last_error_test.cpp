/*
 * Tests the thread-local last-error text from inside the library. Each new thread starts with
 * empty text. Each setter replaces the whole text. NUL bytes come back as '?' in the C copy. Text
 * first made in thread-exit code still reads back and is freed with the thread. Heap checks
 * compare the counting allocator's live bytes before and after a joined thread, so any text left
 * behind shows up as a difference.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ffi/c_types.h"
#include "ffi/last_error.h"
#include "support/counting_allocator.h"

namespace quendrel::ffi {
namespace {

// The thread is joined before returning, so the lambda's reference to out never outlives this
// call; the result is what a thread with no earlier history of its own produced.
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
    // B's setter runs on its own thread, and the check that follows confirms that A's text is not
    // overwritten.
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
  // Worked example: Utf8Error{3, 2} renders with the byte count first and the index second.
  set_last_error_utf8(codec::Utf8Error{3, uint8_t{2}});
  EXPECT_EQ(last_error(), "invalid utf-8 sequence of 2 bytes from index 3");
  clear_last_error();
  EXPECT_EQ(last_error(), "");
}

TEST(LastError, NulBytesComeBackAsQuestionMarks) {
  // The explicit length 10 keeps both embedded NULs; the const char* constructor would stop at the
  // first one, after five characters.
  set_last_error(std::string("mls: \0bad\0", 10));
  char* s = to_c_string(last_error());
  // Because each NUL became '?', strlen counts all 10 bytes instead of stopping at the first NUL.
  EXPECT_EQ(std::strlen(s), 10u);
  EXPECT_STREQ(s, "mls: ?bad?");
  std::free(s);
}

// Thread-exit code that makes the thread's text for the first time and
// checks that it reads back.
void touch_while_ending(std::atomic<bool>* read_back) {
  // The text is long enough that std::string must allocate it on the heap, so a leak would show in
  // the live-byte counts.
  set_last_error_text("made while the thread ends, longer than a short string");
  *read_back = last_error() == "made while the thread ends, longer than a short string";
}

struct LateToucher {
  std::atomic<bool>* read_back;
  ~LateToucher() { touch_while_ending(read_back); }
};

// A first touch from either kind of thread-exit code works and its text is
// released with the thread.
TEST(ConcurrentLastError, AFirstTouchInThreadExitCodeWorksAndIsReleased) {
  pthread_key_t other;
  // This key's destructor does the thread's first touch during the key-destructor phase of thread
  // exit, as another library's key would.
  ASSERT_EQ(pthread_key_create(&other, [](void* p) { touch_while_ending(static_cast<std::atomic<bool>*>(p)); }), 0);
  const struct {
    const char* name;
    void (*run)(pthread_key_t, std::atomic<bool>*);
  } cases[] = {
      {"another library's key destructor",
       [](pthread_key_t k, std::atomic<bool>* read_back) { pthread_setspecific(k, read_back); }},
      {"a thread_local destructor",
       [](pthread_key_t, std::atomic<bool>* read_back) {
         // The destructor of this thread_local runs at thread exit and makes the text then.
         thread_local LateToucher late{read_back};
         (void)late;
       }},
  };
  for (const auto& c : cases) {
    std::atomic<bool> read_back{false};
    const int64_t before = testing::live_heap_bytes();
    std::thread(c.run, other, &read_back).join();
    EXPECT_TRUE(read_back) << c.name;
    // Equal live bytes after join mean the text made during exit was released along with the
    // thread.
    EXPECT_EQ(testing::live_heap_bytes(), before) << c.name;
  }
  pthread_key_delete(other);
}

TEST(ConcurrentLastError, AThreadsTextIsReleasedWhenItEnds) {
  const int64_t before = testing::live_heap_bytes();
  std::thread([] { set_last_error("a failure text longer than any short-string buffer"); }).join();
  EXPECT_EQ(testing::live_heap_bytes(), before);
}

// Covers the exit of threads that never made a text, or only cleared it; the test passes if
// nothing crashes.
TEST(ConcurrentLastError, ThreadThatNeverTouchedItEndsQuietly) {
  std::thread([] {}).join();
  std::thread([] { clear_last_error(); }).join();
  SUCCEED();
}

}  // namespace
}  // namespace quendrel::ffi
