// Every entry of the official messages vectors decodes and re-encodes to
// the same bytes; structures built here survive the trip back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "mls/messages/commit.h"
#include "mls/messages/mls_message.h"
#include "mls/messages/proposal.h"
#include "mls/messages/ratchet_tree.h"
#include "mls/messages/welcome.h"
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

// An MLSMessage of one wire format.
template <WireFormat kFormat>
Result<Bytes> message_trip(ByteView in) {
  QTRY_ASSIGN(MLSMessage v, tls::deserialize<MLSMessage>(in));
  if (v.wire_format() != kFormat) return make_error("unexpected wire format");
  return tls::serialize(v);
}

// A PublicMessage carrying one content type.
template <ContentType kType>
Result<Bytes> public_trip(ByteView in) {
  QTRY_ASSIGN(MLSMessage v, tls::deserialize<MLSMessage>(in));
  const auto* pm = std::get_if<PublicMessage>(&v.message);
  if (!pm || pm->content.type() != kType) return make_error("unexpected content");
  return tls::serialize(v);
}

struct Field {
  const char* key;
  std::function<Result<Bytes>(ByteView)> trip;
};

// Proposals appear as their bodies, without the proposal type.
const Field kFields[] = {
    {"mls_welcome", message_trip<WireFormat::kWelcome>},
    {"mls_group_info", message_trip<WireFormat::kGroupInfo>},
    {"mls_key_package", message_trip<WireFormat::kKeyPackage>},
    {"ratchet_tree", round_trip<RatchetTree>},
    {"group_secrets", round_trip<GroupSecrets>},
    {"add_proposal", round_trip<Add>},
    {"update_proposal", round_trip<Update>},
    {"remove_proposal", round_trip<Remove>},
    {"pre_shared_key_proposal", round_trip<PreSharedKey>},
    {"re_init_proposal", round_trip<ReInit>},
    {"external_init_proposal", round_trip<ExternalInit>},
    {"group_context_extensions_proposal", round_trip<GroupContextExtensions>},
    {"commit", round_trip<Commit>},
    {"public_message_application", public_trip<ContentType::kApplication>},
    {"public_message_proposal", public_trip<ContentType::kProposal>},
    {"public_message_commit", public_trip<ContentType::kCommit>},
    {"private_message", message_trip<WireFormat::kPrivateMessage>},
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
