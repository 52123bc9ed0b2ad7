/*
 * Checks error descriptors against the error table. descriptor_of copies one table row into an
 * ErrorDescriptor and encodes it. The worked examples compare five whole encodings byte for byte.
 * The table tests walk every row, check its flags, class and name, and probe single bytes of its
 * encoding; they also tie each named constant to its row and check that codes between rows have
 * none.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/error_codes.h"
#include "ffi/error_descriptor.h"
#include "support/testdata.h"

namespace quendrel::ffi {
namespace {

Bytes descriptor_of(ErrorCode code) {
  // A code with no row fails the expectation and yields empty Bytes, so the callers' size checks
  // fail instead of reading past the end.
  auto info = error_info(code);
  EXPECT_TRUE(info.has_value());
  if (!info) return {};
  ErrorDescriptor d;
  d.reason = std::string(info->name);
  d.code = code;
  d.retryable = info->retryable;
  d.fatal = info->fatal;
  d.error_class = info->error_class;
  return encode_error_descriptor(d);
}

TEST(ErrorDescriptor, WorkedExamplesByteForByte) {
  struct Case {
    ErrorCode code;
    size_t len;
    const char* hex;
  };
  const Case cases[] = {
      {0x0006, 63,
       "a664636f64650665636c6173730269726574727961626c65f565666174616cf466726561736f6e72"
       "4552525f444543525950545f4641494c45446364657440"},
      {0x1001, 68,
       "a664636f646519100165636c6173730569726574727961626c65f465666174616cf466726561736f6e75"
       "4552525f5655585f4241445f534f555243455f49446364657440"},
      {0x2002, 80,
       "a664636f646519200265636c6173730569726574727961626c65f465666174616cf466726561736f6e7820"
       "4552525f4b574f5f554e535550504f525445445f434f4e54454e545f545950456364657440"},
      {0x0014, 64,
       "a664636f64651465636c6173730369726574727961626c65f465666174616cf566726561736f6e73"
       "4552525f4449474553545f4d49534d415443486364657440"},
      {0x0008, 73,
       "a664636f64650865636c6173730469726574727961626c65f465666174616cf466726561736f6e781b"
       "4552525f53545245414d5f504f4c4943595f56494f4c4154494f4e6364657440"},
  };
  // The lengths are checked apart from the hex so a wrong length is reported plainly even when the
  // text differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Bytes got = descriptor_of(c.code);
    EXPECT_EQ(got.size(), c.len);
    EXPECT_EQ(to_hex(got), c.hex);
  }
}

// Built by hand rather than from a row: code 0xFFFF and class 200 have no table row, and det is
// set here, which descriptor_of never does.
TEST(ErrorDescriptor, DetailsAndLongCodesUseShortestHeads) {
  ErrorDescriptor d;
  d.reason = "";
  d.det = Bytes(24, 0xAB);
  d.code = 0xFFFF;
  d.error_class = 200;
  Bytes got = encode_error_descriptor(d);
  const std::string hex = to_hex(got);
  EXPECT_NE(hex.find("636f646519ffff"), std::string::npos);   // "code" 0xFFFF
  EXPECT_NE(hex.find("636c61737318c8"), std::string::npos);   // "class" 200
  EXPECT_NE(hex.find("726561736f6e60"), std::string::npos);   // empty reason
  // The last 26 bytes are the 2-byte head "5818" followed by the 24 detail bytes; 2 * 26 hex
  // characters cover exactly that span.
  EXPECT_EQ(hex.substr(hex.size() - 2 * 26), "5818" + to_hex(d.det));
}

TEST(ErrorTable, EveryRowDescribesItself) {
  std::set<std::string_view> names;
  std::set<ErrorCode> codes;
  for (const ErrorInfo& row : kErrorTable) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_TRUE(codes.insert(row.code).second);
    EXPECT_FALSE(row.retryable && row.fatal);
    EXPECT_GE(row.error_class, 2);
    EXPECT_LE(row.error_class, 6);
    EXPECT_EQ(row.name.substr(0, 4), "ERR_");
    EXPECT_LE(row.name.size(), 32u);

    Bytes d = descriptor_of(row.code);
    // At least six bytes are needed before front() and last(5) can be read.
    ASSERT_GE(d.size(), 6u);
    EXPECT_EQ(d.front(), 0xA6);
    EXPECT_EQ(to_hex(ByteView(d).last(5)), "6364657440");
    // The single byte that follows a key's text.
    auto after = [&](std::string_view key) -> int {
      auto k = as_bytes(key);
      auto at = std::search(d.begin(), d.end(), k.begin(), k.end());
      if (at == d.end() || at + k.size() == d.end()) return -1;
      return *(at + k.size());
    };
    // 0xF5 stands for a set flag and 0xF4 for a clear one, following the key's text.
    EXPECT_EQ(after("retryable"), row.retryable ? 0xF5 : 0xF4);
    EXPECT_EQ(after("fatal"), row.fatal ? 0xF5 : 0xF4);
  }
  // The 32 distinct names match the 32 constants listed in NamedConstantsMatchTheirRows.
  EXPECT_EQ(names.size(), 32u);
}

TEST(ErrorTable, NamedConstantsMatchTheirRows) {
  struct Named {
    ErrorCode code;
    const char* name;
  };
// #x turns each constant's identifier into the string that its row's name must equal.
#define ROW(x) Named{x, #x}
  const Named named[] = {
      ROW(ERR_UNSUPPORTED_VERSION),    ROW(ERR_UNKNOWN_GROUP),          ROW(ERR_EPOCH_MISMATCH),
      ROW(ERR_TRANSITION_MISMATCH),    ROW(ERR_REPLAY_DETECTED),        ROW(ERR_DECRYPT_FAILED),
      ROW(ERR_COMMIT_INVALID),         ROW(ERR_STREAM_POLICY_VIOLATION), ROW(ERR_TRANSITION_IN_PROGRESS),
      ROW(ERR_PREPARE_TIMEOUT),        ROW(ERR_READY_TIMEOUT),          ROW(ERR_EXECUTE_TIMEOUT),
      ROW(ERR_COORDINATOR_GONE),       ROW(ERR_DIGEST_MISMATCH),        ROW(ERR_VUX_BAD_SOURCE_ID),
      ROW(ERR_VUX_DECODE_FAILED),      ROW(ERR_VUX_AUTH_FAILED),        ROW(ERR_VUX_REPLAY_DETECTED),
      ROW(ERR_VUX_EPOCH_STALE),        ROW(ERR_VUX_KEY_PHASE_UNKNOWN),  ROW(ERR_KWO_BAD_LENGTH),
      ROW(ERR_KWO_UNSUPPORTED_CONTENT_TYPE), ROW(ERR_KWO_DUPLICATE_MESSAGE), ROW(ERR_KWO_POLICY_REJECTED),
      ROW(ERR_KWO_ATTACHMENT_INTEGRITY), ROW(ERR_KWO_REQUEST_TIMEOUT),  ROW(ERR_ZYN_BAD_SCHEMA),
      ROW(ERR_ZYN_UNAUTHORIZED),       ROW(ERR_ZYN_UNKNOWN_SIGNAL),     ROW(ERR_ZYN_DUPLICATE_REQUEST),
      ROW(ERR_ZYN_STATE_CONFLICT),     ROW(ERR_ZYN_PRECONDITION_FAILED),
  };
#undef ROW
  for (const auto& n : named) {
    auto info = error_info(n.code);
    ASSERT_TRUE(info.has_value()) << n.name;
    EXPECT_EQ(info->name, n.name);
    EXPECT_EQ(info->code, n.code);
  }
}

TEST(ErrorTable, CodesBetweenRowsHaveNone) {
  // Includes both ends of the code range, 0x0000 and 0xFFFF, and the first code just past several
  // row ranges.
  for (ErrorCode code : {0x0000, 0x000A, 0x000F, 0x0015, 0x0100, 0x1000, 0x1007, 0x2000, 0x2007, 0x3000,
                         0x3007, 0x4001, 0xFFFF}) {
    EXPECT_FALSE(error_info(code).has_value()) << code;
  }
}

}  // namespace
}  // namespace quendrel::ffi
