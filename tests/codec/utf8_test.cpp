/*
 * Checks the UTF-8 checkers. Well-formed inputs must pass both find_utf8_error and validate_utf8.
 * Each malformed input must make validate_utf8 fail with an exact message, which names either the
 * length of the bad sequence or its incompleteness, along with the index where the sequence
 * starts. Inputs are written as hex and turned into bytes by testing::hex.
 */
#include <gtest/gtest.h>

#include "codec/utf8.h"
#include "support/testdata.h"

namespace quendrel::codec {
namespace {

// The list covers the empty input, single ASCII bytes, and the lowest and highest values of each
// sequence length. It also includes the edges on either side of the surrogate range and the top of
// Unicode.
TEST(Utf8, WellFormedInputs) {
  for (const char* hex : {"", "61", "7f", "c280", "dfbf", "e0a080", "ed9fbf", "ee8080", "efbfbf", "f0908080",
                          "f48fbfbf", "f09f9880", "68c3a9e282ac"}) {
    EXPECT_FALSE(find_utf8_error(testing::hex(hex)).has_value()) << hex;
    EXPECT_TRUE(validate_utf8(testing::hex(hex)).ok()) << hex;
  }
}

TEST(Utf8, FirstFailureTexts) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // The reported length is how many bytes were taken before the sequence broke. For example, c3
  // followed by 28 breaks at its second byte, so 1 byte is blamed, while f09f98 followed by 41
  // blames 3. A sequence cut short by the end of input is reported as incomplete from its lead
  // byte instead.
  const Case cases[] = {
      {"c328", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"e2", "incomplete utf-8 byte sequence from index 0"},
      {"61e18041", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"c080", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong lead
      {"c1bf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"e08080", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong 3-byte
      {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"f08080", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong 4-byte
      {"f4908080", "invalid utf-8 sequence of 1 bytes from index 0"},    // above U+10FFFF
      {"f5808080", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"f09f9841", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"e2822061", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"c3a9c3", "incomplete utf-8 byte sequence from index 2"},
      {"6162f09f98", "incomplete utf-8 byte sequence from index 2"},
      {"e0a0", "incomplete utf-8 byte sequence from index 0"},
      {"f4", "incomplete utf-8 byte sequence from index 0"},
      {"c3a9c3a96180c3", "invalid utf-8 sequence of 1 bytes from index 5"},  // first failure wins
  };
  for (const Case& c : cases) {
    Status s = validate_utf8(testing::hex(c.hex));
    // ASSERT stops the case here, so error() is only read on a failed status.
    ASSERT_FALSE(s.ok()) << c.hex;
    EXPECT_EQ(s.error().message, c.text) << c.hex;
  }
}

}  // namespace
}  // namespace quendrel::codec
