// The official variable-length header vectors: each header decodes to its
// length and each length encodes to exactly that header.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mls/tls/codec.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using testing::hex;

TEST(MlsDeserializationVectors, HeadersRoundTrip) {
  auto cases = nlohmann::json::parse(testing::read_testdata("mls/deserialization.json"));
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    Bytes header = hex(c["vlbytes_header"]);
    uint64_t length = c["length"];
    SCOPED_TRACE(c["vlbytes_header"].get<std::string>());

    ByteReader r(header);
    uint64_t got = 0;
    ASSERT_TRUE(tls::read_varint(r, got).ok());
    EXPECT_EQ(got, length);
    EXPECT_TRUE(r.empty());

    ByteWriter w;
    tls::write_varint(w, length);
    EXPECT_EQ(w.data(), header);
  }
}

}  // namespace
}  // namespace quendrel::mls
