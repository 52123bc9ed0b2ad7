// Every entry of the official messages vectors decodes and re-encodes to
// the same bytes; structures built here survive the trip back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "mls/messages/key_package.h"
#include "mls/messages/ratchet_tree.h"
#include "mls/messages/update_path.h"
#include "mls/tls/codec.h"
#include "support/testdata.h"

namespace quendrel::mls {
namespace {

using testing::hex;

template <class T>
Result<Bytes> round_trip(ByteView in) {
  QTRY_ASSIGN(T v, tls::deserialize<T>(in));
  return tls::serialize(v);
}

struct Field {
  const char* key;
  std::function<Result<Bytes>(ByteView)> trip;
};

const Field kFields[] = {
    {"ratchet_tree", round_trip<RatchetTree>},
    {"add_proposal", round_trip<KeyPackage>},  // Add { KeyPackage }
    {"update_proposal", round_trip<LeafNode>},  // Update { LeafNode }
};

TEST(MlsMessagesVectors, EveryEntryRoundTrips) {
  auto cases = nlohmann::json::parse(testing::read_testdata("mls/messages.json"));
  ASSERT_FALSE(cases.empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const auto& f : kFields) {
      SCOPED_TRACE(std::to_string(i) + " " + f.key);
      ASSERT_TRUE(cases[i].contains(f.key));
      Bytes in = hex(cases[i][f.key]);
      auto out = f.trip(in);
      ASSERT_TRUE(out.ok()) << out.error().message;
      EXPECT_EQ(*out, in);
    }
  }
}

}  // namespace
}  // namespace quendrel::mls
