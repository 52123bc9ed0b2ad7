/*
 * Checks check_args_schema, which returns nothing when a signal type's CBOR args pass and
 * otherwise a message naming the type and the failure, and scan_args_map, which walks a map and
 * records for keys 0 and 1 whether each is present and whether its first value is an unsigned
 * integer. The table shows that JOIN and LEAVE accept any bytes, that only the first entry for a
 * required key counts, that a text or negative key makes a role change fail as a non-map, and that
 * more than 256 nesting levels are refused.
 */
#include "clients/args_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "client_test_support.h"

namespace quendrel::clients {
namespace {

using testing::hex;

// expected holds the exact refusal text, or nullptr when the args must pass.
struct SchemaCase {
  const char* name;
  SignalType type;
  Bytes args;
  const char* expected;  // nullptr: accepted
};

// The outer map counts as one level, so depth 255 gives 256 levels, which pass, and depth 256
// gives 257, which are refused.
Bytes nested_arrays(size_t depth) {
  // {0: 1, 1: [[...[0]...]]} with `depth` arrays inside the map.
  Bytes b = hex("A2 00 01 01");
  b.insert(b.end(), depth, 0x81);
  b.push_back(0x00);
  return b;
}

TEST(ArgsSchema, Table) {
  const char* kRoleMap = "ROLE_CHANGE: args must be a CBOR map";
  const char* kRole0 = "ROLE_CHANGE: missing key 0 (target_member_id)";
  const char* kRole1 = "ROLE_CHANGE: missing key 1 (new_role)";
  const char* kMuteMap = "MUTE/UNMUTE: args must be a CBOR map";
  const char* kMute0 = "MUTE/UNMUTE: missing key 0 (target_member_id)";
  // Bytes after a complete map are ignored, an indefinite-length map is read, a truncated map is
  // not a map, and a bignum tag under key 0 counts as key 0 missing because its value is not a
  // plain unsigned integer.
  const SchemaCase cases[] = {
      {"join reads nothing", SignalType::kJoin, hex("FF FF"), nullptr},
      {"leave reads nothing", SignalType::kLeave, hex("1C"), nullptr},
      {"role change", SignalType::kRoleChange, hex("A2 00 05 01 02"), nullptr},
      {"role change, keys reversed", SignalType::kRoleChange, hex("A2 01 02 00 05"), nullptr},
      {"role change without key 1", SignalType::kRoleChange, hex("A1 00 05"), kRole1},
      {"role change, key 0 negative", SignalType::kRoleChange, hex("A2 00 20 01 02"), kRole0},
      {"role change plus a text key", SignalType::kRoleChange, hex("A3 00 05 01 02 61 61 01"), kRoleMap},
      {"role change, negative key", SignalType::kRoleChange, hex("A3 00 05 01 02 20 01"), kRoleMap},
      {"mute, first key 0 is text", SignalType::kMute, hex("A2 00 61 78 00 04"), kMute0},
      {"mute, first key 0 is good", SignalType::kMute, hex("A2 00 04 00 61 78"), nullptr},
      {"unmute, array", SignalType::kUnmute, hex("81 00"), kMuteMap},
      {"unmute, truncated map", SignalType::kUnmute, hex("A2 00 05"), kMuteMap},
      {"unmute, map then other bytes", SignalType::kUnmute, hex("A1 00 05 FF 61"), nullptr},
      {"unmute, indefinite map", SignalType::kUnmute, hex("BF 00 01 FF"), nullptr},
      {"unmute, largest key and value", SignalType::kUnmute,
       hex("A2 1B FFFFFFFFFFFFFFFF 00 00 1B FFFFFFFFFFFFFFFF"), nullptr},
      {"unmute, key 0 holds a bignum tag", SignalType::kUnmute, hex("A1 00 C2 41 05"), kMute0},
      {"stream start, empty map", SignalType::kStreamStart, hex("A0"),
       "STREAM_START/STOP: missing key 0 (stream_type)"},
      {"stream stop, ill-formed value", SignalType::kStreamStop, hex("A1 00 61 FF"),
       "STREAM_START/STOP: args must be a CBOR map"},
      {"codec update, empty", SignalType::kCodecUpdate, Bytes{}, "CODEC_UPDATE: args must be a CBOR map"},
      {"codec update", SignalType::kCodecUpdate, hex("A1 00 18 6F"), nullptr},
      {"codec update, 256 levels", SignalType::kCodecUpdate, nested_arrays(255), nullptr},
      {"codec update, 257 levels", SignalType::kCodecUpdate, nested_arrays(256),
       "CODEC_UPDATE: args must be a CBOR map"},
  };
  for (const SchemaCase& c : cases) {
    std::optional<std::string> got = check_args_schema(c.type, c.args);
    if (c.expected == nullptr) {
      // The unexpected refusal text is printed beside the case name.
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or("");
    } else {
      // value_or("accepted") turns a wrongly accepted case into a readable mismatch instead of an
      // empty optional.
      EXPECT_EQ(got.value_or("accepted"), c.expected) << c.name;
    }
  }
}

TEST(ArgsSchema, ScanKeepsTheFirstEntryOfEachRequiredKey) {
  // {1: 2, 0: "x", 1: 3, 7: "y"}: key 1 first holds 2, key 0 first holds text.
  auto keys = scan_args_map(hex("A4 01 02 00 61 78 01 03 07 61 79"));
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(keys->required[0].present);
  EXPECT_FALSE(keys->required[0].first_is_unsigned);
  EXPECT_TRUE(keys->required[1].present);
  EXPECT_TRUE(keys->required[1].first_is_unsigned);
  // {1: "x", 1: 3}: a later good value does not repair the first.
  keys = scan_args_map(hex("A2 01 61 78 01 03"));
  ASSERT_TRUE(keys.has_value());
  EXPECT_FALSE(keys->required[0].present);
  EXPECT_FALSE(keys->required[1].first_is_unsigned);
  // Empty input is no map at all, while the empty map A0 is a map with neither key present.
  EXPECT_FALSE(scan_args_map({}).has_value());
  keys = scan_args_map(hex("A0"));
  ASSERT_TRUE(keys.has_value());
  EXPECT_FALSE(keys->required[0].present || keys->required[1].present);
}

}  // namespace
}  // namespace quendrel::clients
