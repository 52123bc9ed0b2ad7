/*
 * Exercises the shared byte utilities. It checks that ByteReader leaves its position unchanged
 * when a read lacks bytes, and that ByteWriter can reserve a prefix to patch later while writing
 * both byte orders. It also checks that SecretBytes empties its source on move, constant-time
 * comparison and hex parsing, and error propagation through QTRY_ASSIGN.
 */
#include <gtest/gtest.h>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel {
namespace {

TEST(ByteReader, ReadsMoveOnlyOnSuccess) {
  const uint8_t data[] = {0x01, 0x02, 0x03};
  ByteReader r(data);
  uint32_t v32 = 0;
  // Only 3 bytes exist, so the 4-byte read fails and the position stays 0. The next 2-byte read
  // therefore starts at the front.
  EXPECT_FALSE(r.u32be(v32));
  EXPECT_EQ(r.position(), 0u);
  uint16_t v16 = 0;
  ASSERT_TRUE(r.u16be(v16));
  EXPECT_EQ(v16, 0x0102);
  ByteView rest;
  EXPECT_FALSE(r.bytes(2, rest));
  ASSERT_TRUE(r.bytes(1, rest));
  EXPECT_TRUE(r.empty());
}

TEST(ByteWriter, PatchedPrefixAndEndianness) {
  ByteWriter w;
  size_t at = w.reserve_prefix(4);
  w.u16be(0x0102);
  w.u16le(0x0102);
  // The prefix is patched after the body is written, giving 04 00 00 00, then big-endian 01 02,
  // then little-endian 02 01.
  w.patch_u32le(at, 4);
  EXPECT_EQ(w.data(), (Bytes{4, 0, 0, 0, 1, 2, 2, 1}));
}

TEST(SecretBytes, MoveLeavesSourceEmpty) {
  SecretBytes a(Bytes{1, 2, 3});
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.size(), 3u);
}

TEST(Bytes, ConstantTimeEqualAndHex) {
  EXPECT_TRUE(ct_equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(ct_equal(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(ct_equal(Bytes{1}, Bytes{1, 2}));
  bool ok = false;
  EXPECT_EQ(to_hex(from_hex("00aBff", &ok)), "00abff");
  EXPECT_TRUE(ok);
  // 'g' is not a hex digit, so ok is set false.
  from_hex("0g", &ok);
  EXPECT_FALSE(ok);
}

Result<int> half(int v) {
  if (v % 2) return make_error("odd");
  return v / 2;
}
Result<int> quarter(int v) {
  // quarter(6) gets half(6) = 3, then half(3) fails with "odd", and QTRY_ASSIGN returns that error
  // before q is assigned.
  QTRY_ASSIGN(int h, half(v));
  QTRY_ASSIGN(int q, half(h));
  return q;
}

TEST(Result, PropagatesFirstFailure) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().wrap("math: ").message, "math: odd");
}

}  // namespace
}  // namespace quendrel
