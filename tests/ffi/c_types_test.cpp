#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ffi/c_types.h"

namespace quendrel::ffi {
namespace {

TEST(CString, NulBytesBecomeQuestionMarks) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {std::string("a\0b", 3), "a?b"},
      {std::string("\0\0", 2), "??"},
      {std::string("end\0", 4), "end?"},
  };
  for (const Case& c : cases) {
    char* s = to_c_string(c.in);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.out);
    EXPECT_EQ(std::strlen(s), c.in.size());
    std::free(s);
  }
}

TEST(CString, EachCallIsANewAllocation) {
  char* a = to_c_string(std::string_view("same"));
  char* b = to_c_string(std::string_view("same"));
  EXPECT_NE(a, b);
  EXPECT_STREQ(a, b);
  std::free(a);
  std::free(b);
}

TEST(ByteBuffers, SuccessNeverHasANullPointer) {
  ByteBuffer empty = to_buffer(ByteView());
  EXPECT_NE(empty.data, nullptr);
  EXPECT_EQ(empty.len, 0u);
  EXPECT_EQ(empty.cap, 0u);

  const Bytes in{0, 1, 2, 0xFF};
  ByteBuffer b = to_buffer(in);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(b.len, 4u);
  EXPECT_EQ(b.cap, 4u);
  EXPECT_EQ(Bytes(b.data, b.data + b.len), in);
  std::free(b.data);

  ByteBuffer failed = failed_buffer();
  EXPECT_EQ(failed.data, nullptr);
  EXPECT_EQ(failed.len, 0u);
  EXPECT_EQ(failed.cap, 0u);
}

// A buffer handed back is given out again for the thread's next result of
// about its size, so that media frames past malloc's per-thread cache do not
// pay for its bins; any other size gets memory of its own.
TEST(ByteBuffers, AHandedBackBufferServesTheNextResultOfItsSize) {
  struct Case {
    size_t handed_back;
    size_t next;
    bool kept;
    bool reused;
  };
  const Case cases[] = {
      {1200, 1200, true, true},    // one media frame after another
      {1228, 1200, true, true},    // an encrypted frame, then a decrypted one
      {65 * 1024 - 64, 65 * 1024 - 64, true, true},
      {1200, 600, true, false},    // small results come from malloc's own cache
      {1200, 1300, true, false},   // too small for the result
      {4096, 1200, true, false},   // more than a quarter to spare
      {600, 600, false, false},    // small buffers are not kept
      {70000, 70000, false, false},  // large buffers are not kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.handed_back << " then " << c.next);
    std::thread([&] {
      ByteBuffer first = to_buffer(Bytes(c.handed_back, 0x11));
      uint8_t* const handed_back = first.data;
      release_buffer(first);
      EXPECT_EQ(spare_buffer_for_testing() == handed_back, c.kept);
      const Bytes want(c.next, 0x22);
      ByteBuffer next = to_buffer(want);
      // A buffer kept and not reused stays kept, so malloc cannot give out
      // its memory; one not kept may come back from malloc itself.
      if (c.kept) {
        EXPECT_EQ(next.data == handed_back, c.reused);
      }
      EXPECT_EQ(next.len, c.next);
      EXPECT_EQ(next.cap, c.next);
      EXPECT_EQ(Bytes(next.data, next.data + next.len), want);
      release_buffer(next);
    }).join();
  }
}

// Each thread keeps one buffer, given back when it ends; the sanitizer build
// reports any that is not.
TEST(ByteBuffers, ThreadsThatEndKeepNoBuffer) {
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([] {
        release_buffer(to_buffer(Bytes(2000, 0x33)));
        release_buffer(to_buffer(Bytes(1500, 0x44)));
      });
    }
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace quendrel::ffi
