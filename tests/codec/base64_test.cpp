#include "codec/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quendrel::codec {
namespace {

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in;
    std::string out;
  };
  // RFC 4648 section 10, and bytes that use the last two alphabet letters.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(as_bytes(c.in)), c.out) << c.out;
  for (size_t n = 0; n < 10; ++n) {
    EXPECT_EQ(base64_encode(Bytes(n, 0x41)).size(), (n + 2) / 3 * 4) << n;
  }
}

}  // namespace
}  // namespace quendrel::codec
