/*
 * Tests the TLS-style codec's variable-length integer headers and vector framing, from both the
 * reading and the writing side. Reader cases check that malformed or truncated length headers fail
 * with a named error and leave the reader where it was. They also check that bodies longer than
 * the input fail, that element vectors must end on an element boundary, and that presence bytes
 * accept only 0 or 1. Writer cases check shortest prefixes under nesting, a sticky failure mark on
 * the ByteWriter that finish() turns into an error, and that vector_size includes the prefix.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "mls/tls/codec.h"

namespace quendrel::mls {
namespace {

// One refused header: a label for the failure trace, the input bytes, and the error message the
// read must return.
struct BadHeader {
  const char* name;
  Bytes input;
  std::string_view error;
};

TEST(MlsTlsCodec, RefusesMalformedVectorHeaders) {
  // The top two bits of the first byte choose a 1-, 2- or 4-byte header (0b00, 0b01, 0b10). The
  // 0b11 prefix is refused, and so is a longer form holding a value a shorter form fits. For
  // example, 0x40 0x3F is 63, which fits one byte, and 0x80 0x00 0x3F 0xFF is 16383, which fits
  // two.
  const BadHeader cases[] = {
      {"empty input", {}, tls::kEndedEarly},
      {"reserved 0b11 prefix", {0xC0, 0, 0, 0, 0, 0, 0, 0}, tls::kBadVectorLength},
      {"2-byte form for 63", {0x40, 0x3F}, tls::kBadVectorLength},
      {"2-byte form for 0", {0x40, 0x00}, tls::kBadVectorLength},
      {"4-byte form for 16383", {0x80, 0x00, 0x3F, 0xFF}, tls::kBadVectorLength},
      {"2-byte header cut", {0x40}, tls::kEndedEarly},
      {"4-byte header cut", {0x80, 0x00, 0x40}, tls::kEndedEarly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(c.input);
    uint64_t n = 0;
    Status s = tls::read_varint(r, n);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, c.error);
    // A failed header consumes nothing, so a caller can see exactly where decoding stopped.
    EXPECT_EQ(r.position(), 0u);
  }
}

TEST(MlsTlsCodec, VectorBodyLongerThanInputEndsEarly) {
  // The header 0x05 announces five body bytes, but only three follow.
  Bytes in = {0x05, 1, 2, 3};
  ByteReader r(in);
  Bytes out;
  Status s = tls::read_opaque(r, out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, tls::kEndedEarly);
}

// Bodies whose prefix grows past one byte must be shifted intact, also when
// vectors nest.
TEST(MlsTlsCodec, NestedVectorsGetShortestPrefixes) {
  // The sizes straddle each prefix boundary: 63 and 64 switch from a 1- to a 2-byte prefix, and
  // 16383 and 16384 switch from 2 to 4.
  for (size_t inner : {0u, 63u, 64u, 16383u, 16384u}) {
    SCOPED_TRACE(inner);
    Bytes payload(inner);
    // The i*7+1 pattern makes any shifted or dropped byte change the comparison below.
    for (size_t i = 0; i < inner; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    ByteWriter w;
    w.u8(0xAA);
    // Both body lambdas write straight into w, so the inner prefix is known only after its body.
    // The outer prefix in turn depends on that inner size.
    tls::write_vector(w, [&] {
      w.u16be(0x1234);
      tls::write_vector(w, [&] { w.bytes(payload); });
    });
    w.u8(0xBB);

    ByteReader r(w.data());
    uint8_t head = 0, tail = 0;
    ASSERT_TRUE(tls::read_u8(r, head).ok());
    // outer becomes a reader bounded to the outer vector's body, so expect_end checks that the
    // body was consumed exactly.
    ByteReader outer;
    ASSERT_TRUE(tls::read_vector(r, outer).ok());
    uint16_t marker = 0;
    ASSERT_TRUE(tls::read_u16(outer, marker).ok());
    Bytes got;
    ASSERT_TRUE(tls::read_opaque(outer, got).ok());
    EXPECT_TRUE(tls::expect_end(outer).ok());
    ASSERT_TRUE(tls::read_u8(r, tail).ok());
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(head, 0xAA);
    EXPECT_EQ(marker, 0x1234);
    EXPECT_EQ(got, payload);
    EXPECT_EQ(tail, 0xBB);
    // Outer prefix size follows from inner body + 2-byte marker + inner prefix.
    size_t inner_prefix = inner < 64 ? 1 : inner < 16384 ? 2 : 4;
    size_t outer_body = 2 + inner_prefix + inner;
    size_t outer_prefix = outer_body < 64 ? 1 : outer_body < 16384 ? 2 : 4;
    // For inner = 63: inner_prefix is 1, outer_body is 66, outer_prefix is 2, so the total is
    // 1+2+66+1 = 70. For inner = 16384: inner_prefix is 4, outer_body is 16390, outer_prefix is 4,
    // so the total is 16396.
    EXPECT_EQ(w.size(), 1 + outer_prefix + outer_body + 1);
  }
}

TEST(MlsTlsCodec, VectorOfElementsMustEndOnElementBoundary) {
  auto read_u16_item = [](ByteReader& r, uint16_t& v) { return tls::read_u16(r, v); };
  std::vector<uint16_t> out;
  {
    // 0x04 announces four body bytes, which hold the big-endian u16 items 1 and 2.
    Bytes in = {0x04, 0x00, 0x01, 0x00, 0x02};
    ByteReader r(in);
    ASSERT_TRUE(tls::read_vector_of(r, out, read_u16_item).ok());
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 2}));
  }
  {
    // Three body bytes hold one u16 and one stray byte. The second item read runs off the bounded
    // body, so the error is kEndedEarly.
    Bytes in = {0x03, 0x00, 0x01, 0x00};
    ByteReader r(in);
    Status s = tls::read_vector_of(r, out, read_u16_item);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, tls::kEndedEarly);
  }
}

TEST(MlsTlsCodec, PresenceByteIsZeroOrOne) {
  // Only 0 and 1 are valid presence bytes; 2 and 0xFF must be refused.
  for (uint8_t b : {0, 1, 2, 0xFF}) {
    Bytes in = {b};
    ByteReader r(in);
    bool present = false;
    Status s = tls::read_presence(r, present);
    EXPECT_EQ(s.ok(), b <= 1);
    if (s.ok()) {
      EXPECT_EQ(present, b == 1);
    }
  }
}

// What a vector cannot hold fails the step that writes it, never the
// process, and is not copied: the writer is marked, the mark stays, and
// finish() turns it into the step's error.
TEST(MlsTlsCodec, VectorLongerThanItsPrefixMarksTheWriter) {
  {
    ByteWriter w;
    // kMaxVarint is the 4-byte form with prefix 0b10 and all 30 value bits set, which is why it
    // encodes as 0xBF 0xFF 0xFF 0xFF.
    tls::write_varint(w, tls::kMaxVarint);
    EXPECT_FALSE(w.failed());
    EXPECT_EQ(w.data(), (Bytes{0xBF, 0xFF, 0xFF, 0xFF}));
    tls::write_varint(w, tls::kMaxVarint + 1);
    EXPECT_TRUE(w.failed());
    // The refused write appends nothing, so only the four bytes from the first write remain.
    EXPECT_EQ(w.size(), 4u) << "nothing of the length is written";
    tls::write_varint(w, 1);
    EXPECT_TRUE(w.failed()) << "the mark is sticky";
    // finish() returns the bytes, or kVectorTooLong once the writer is marked.
    auto taken = tls::finish(w);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message, tls::kVectorTooLong);
  }
  {
    // Zero pages that are never read: the body is refused by its length.
    const size_t size = tls::kMaxVarint + 1;
    // The mapping supplies over a GiB of readable address space without allocating a heap buffer.
    // The body must be refused by its length alone.
    void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    ByteWriter w;
    w.u8(7);
    tls::write_opaque(w, ByteView(static_cast<const uint8_t*>(pages), size));
    EXPECT_TRUE(w.failed());
    // Only the leading u8 remains: neither a prefix nor any body byte is appended.
    EXPECT_EQ(w.size(), 1u);
    EXPECT_EQ(tls::finish(w).error().message, tls::kVectorTooLong);
    munmap(pages, size);
  }
  {
    ByteWriter w;
    // 70 is at least 64, so the prefix takes 2 bytes and the result is 2+70 = 72 bytes.
    tls::write_opaque(w, Bytes(70, 1));
    auto taken = tls::finish(w);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(taken->size(), 72u);
  }
}

TEST(MlsTlsCodec, VectorSizeCountsTheShortestPrefix) {
  // vector_size must equal the body plus the prefix that write_varint emits, e.g. 64 gives 66 and
  // kMaxVarint gives kMaxVarint+4.
  for (uint64_t body : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384}, tls::kMaxVarint}) {
    SCOPED_TRACE(body);
    ByteWriter w;
    tls::write_varint(w, body);
    EXPECT_EQ(tls::vector_size(body), body + w.size());
  }
}

}  // namespace
}  // namespace quendrel::mls
