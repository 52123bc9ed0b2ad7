/*
 * Checks SFrame header encoding and parsing against the shared JSON vectors and against hand-built
 * cases. Each vector encodes to its listed bytes and parses back with the trailing ciphertext left
 * over. Every strict prefix of a header fails with an error that names the prefix length, and
 * short frames from the wire fail the same way.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sframe/header.h"
#include "support/testdata.h"

namespace quendrel::sframe {
namespace {

using quendrel::testing::hex;

nlohmann::json vectors() { return nlohmann::json::parse(quendrel::testing::read_testdata("sframe/test-vectors.json")); }

TEST(SFrameHeader, EveryVectorEncodesAndDecodesExactly) {
  auto cases = vectors()["header"];
  // An empty "header" array would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    Header h{c["kid"].get<uint64_t>(), c["ctr"].get<uint64_t>()};
    Bytes encoded = hex(c["encoded"].get<std::string>());
    SCOPED_TRACE(c["encoded"].get<std::string>());
    EXPECT_EQ(encode_header(h), encoded);

    // Trailing bytes are the ciphertext, not part of the header.
    Bytes frame = concat({encoded, Bytes{0xEE, 0xFF}});
    // The parse splits the frame into the decoded header, the exact header bytes and the rest.
    auto parsed = parse_header(frame);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->header.kid, h.kid);
    EXPECT_EQ(parsed->header.ctr, h.ctr);
    EXPECT_EQ(to_bytes(parsed->bytes), encoded);
    EXPECT_EQ(to_bytes(parsed->rest), (Bytes{0xEE, 0xFF}));
  }
}

TEST(SFrameHeader, EveryTruncationOfAVectorReportsTheFrameLength) {
  auto all = vectors();
  for (const auto& c : all["header"]) {
    Bytes encoded = hex(c["encoded"].get<std::string>());
    // Lengths run from 0 up to one byte short of the full header, so each incomplete prefix is
    // tried, including the empty one.
    for (size_t n = 0; n < encoded.size(); ++n) {
      auto parsed = parse_header(ByteView(encoded).first(n));
      ASSERT_FALSE(parsed.ok()) << c["encoded"] << " cut to " << n;
      EXPECT_EQ(parsed.error().message, "buffer with size " + std::to_string(n) + " is too small");
    }
  }
}

// Kid 5 * 65536 + 3 is sender 5 in epoch 3, which is 327683. That is above 65535 and needs three
// bytes. 0xFFFFFFFF needs four bytes, and counter 0x1234 needs two.
TEST(SFrameHeader, KeyIdsOfThisSystem) {
  struct Case {
    uint64_t kid, ctr;
    const char* encoded;
  } cases[] = {
      {5 * 65536 + 3, 0, "a0050003"},    // three KID bytes, CTR inline
      {5 * 65536 + 3, 8, "a805000308"},  // CTR 8 no longer fits inline
      {3, 5, "35"},                      // both inline
      {0xFFFFFFFF, 0x1234, "b9ffffffff1234"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_header({c.kid, c.ctr})), c.encoded);
  }
}

// Each frame is shorter than its own leading byte requires, and the message gives the length
// actually received.
TEST(SFrameHeader, TooShortFramesFromTheWire) {
  struct Case {
    const char* frame;
    const char* text;
  } cases[] = {
      {"", "buffer with size 0 is too small"},
      {"a005", "buffer with size 2 is too small"},
      {"88", "buffer with size 1 is too small"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_header(hex(c.frame));
    ASSERT_FALSE(parsed.ok()) << c.frame;
    EXPECT_EQ(parsed.error().message, c.text);
  }
}

}  // namespace
}  // namespace quendrel::sframe
