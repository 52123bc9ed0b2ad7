#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace
}  // namespace quendrel::ffi
