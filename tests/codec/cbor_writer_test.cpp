/*
 * Checks that CborWriter writes each value with the shortest CBOR head. Every table row runs its
 * callback on a fresh writer and compares the hex of the result. It reads data() first and then
 * take(), so both ways of getting the output must give the same bytes.
 */
#include "codec/cbor_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace quendrel::codec {
namespace {

// One table row: a label printed on failure, a callback that drives the writer, and the expected
// output in lowercase hex.
struct WriterCase {
  const char* name;
  std::function<void(CborWriter&)> write;
  const char* hex;
};

// Heads at every width boundary, and the RFC 8949 Appendix A encodings.
TEST(CborWriter, PreferredSerialization) {
  // A negative n is written with argument -1-n. So -1 gives 20, and -25 needs argument 24 with its
  // follow-on byte (3818). INT64_MIN gives argument 2^63-1, which still fits the 8-byte head.
  const WriterCase cases[] = {
      {"uint 0", [](CborWriter& w) { w.uint(0); }, "00"},
      {"uint 23", [](CborWriter& w) { w.uint(23); }, "17"},
      {"uint 24", [](CborWriter& w) { w.uint(24); }, "1818"},
      {"uint 255", [](CborWriter& w) { w.uint(255); }, "18ff"},
      {"uint 256", [](CborWriter& w) { w.uint(256); }, "190100"},
      {"uint 65535", [](CborWriter& w) { w.uint(65535); }, "19ffff"},
      {"uint 65536", [](CborWriter& w) { w.uint(65536); }, "1a00010000"},
      {"uint 2^32-1", [](CborWriter& w) { w.uint(0xffffffffu); }, "1affffffff"},
      {"uint 2^32", [](CborWriter& w) { w.uint(0x100000000ull); }, "1b0000000100000000"},
      {"uint max", [](CborWriter& w) { w.uint(UINT64_MAX); }, "1bffffffffffffffff"},
      {"int -1", [](CborWriter& w) { w.int64(-1); }, "20"},
      {"int -24", [](CborWriter& w) { w.int64(-24); }, "37"},
      {"int -25", [](CborWriter& w) { w.int64(-25); }, "3818"},
      {"int -1000", [](CborWriter& w) { w.int64(-1000); }, "3903e7"},
      {"int min", [](CborWriter& w) { w.int64(std::numeric_limits<int64_t>::min()); },
       "3b7fffffffffffffff"},
      {"int 10", [](CborWriter& w) { w.int64(10); }, "0a"},
      {"text empty", [](CborWriter& w) { w.text(""); }, "60"},
      {"text IETF", [](CborWriter& w) { w.text("IETF"); }, "6449455446"},
      {"bytes", [](CborWriter& w) { w.bytes(from_hex("01020304")); }, "4401020304"},
      {"bytes 24 long", [](CborWriter& w) { w.bytes(Bytes(24, 0xaa)); },
       "5818aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"false true null",
       [](CborWriter& w) {
         w.boolean(false);
         w.boolean(true);
         w.null();
       },
       "f4f5f6"},
      {"array [1,[2,3]]",
       [](CborWriter& w) {
         // The inner header and its two items together count as the outer array's second item, so
         // the bytes simply follow call order: 82 01 82 02 03.
         w.array_header(2);
         w.uint(1);
         w.array_header(2);
         w.uint(2);
         w.uint(3);
       },
       "8201820203"},
      {"map {a:1,b:[]}",
       [](CborWriter& w) {
         // A map header counts pairs, not items: 2 here covers four following values, giving a2
         // 6161 01 6162 80.
         w.map_header(2);
         w.text("a");
         w.uint(1);
         w.text("b");
         w.array_header(0);
       },
       "a2616101616280"},
      {"map of 24", [](CborWriter& w) { w.map_header(24); }, "b818"},
  };
  for (const auto& c : cases) {
    CborWriter w;
    c.write(w);
    EXPECT_EQ(to_hex(w.data()), c.hex) << c.name;
    // take() is checked after data() on the same writer, so what is taken must equal what the view
    // showed.
    EXPECT_EQ(to_hex(w.take()), c.hex) << c.name;
  }
}

}  // namespace
}  // namespace quendrel::codec
