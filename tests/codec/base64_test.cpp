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

// The encoding taken six bits at a time, with its padding.
std::string six_bits_at_a_time(ByteView in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t bit = 0; bit < in.size() * 8; bit += 6) {
    uint32_t v = 0;
    for (size_t b = bit; b < bit + 6; ++b) v = v << 1 | (b < in.size() * 8 ? (in[b / 8] >> (7 - b % 8)) & 1 : 0);
    out.push_back(kAlphabet[v]);
  }
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::string portable(ByteView in) {
  std::string out(base64_size(in.size()), '\0');
  write_base64_portable(out.data(), in);
  return out;
}

// Every 12-bit half of a 3-byte group, in both halves, and every length up
// to a few rounds of either encoder (the vector one where the processor has
// it, and the scalar one), against the six-bit reading.
TEST(Base64, AgreesWithSixBitsAtATime) {
  Bytes in;
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t group = i << 12 | (4095 - i);
    in.insert(in.end(), {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                         static_cast<uint8_t>(group)});
  }
  EXPECT_EQ(base64_encode(in), six_bits_at_a_time(in));
  EXPECT_EQ(portable(in), six_bits_at_a_time(in));
  for (size_t n = 0; n <= 100; ++n) {
    for (size_t start : {size_t{0}, size_t{1}, size_t{4097}}) {
      const ByteView part = ByteView(in).subspan(start, n);
      const std::string want = six_bits_at_a_time(part);
      EXPECT_EQ(base64_encode(part), want) << n;
      EXPECT_EQ(portable(part), want) << n;
    }
  }
}

}  // namespace
}  // namespace quendrel::codec
