/*
 * Checks a signal's argument bytes against the keys its code requires. scan_args_map runs
 * read_args_map over one CBOR map and keeps, for keys 0 and 1 only, whether the first entry with
 * that key exists and holds an unsigned integer. check_args_schema then takes the code's texts
 * from schema_of and returns the first text whose condition fails.
 */
#include "clients/args_schema.h"

#include <string_view>

#include "codec/cbor_reader.h"
#include "common/result.h"

namespace quendrel::clients {

namespace {

// The group of codes that share one set of schema texts.
struct SchemaTexts {
  std::string_view not_a_map;
  std::string_view missing_key0;
  std::string_view missing_key1;  // empty: key 1 not required
};

// JOIN and LEAVE never get here from check_args_schema, which returns before this. Any value not
// named in the cases gets the CODEC_UPDATE texts.
SchemaTexts schema_of(SignalType t) {
  switch (t) {
    case SignalType::kRoleChange:
      return {"ROLE_CHANGE: args must be a CBOR map", "ROLE_CHANGE: missing key 0 (target_member_id)",
              "ROLE_CHANGE: missing key 1 (new_role)"};
    case SignalType::kMute:
    case SignalType::kUnmute:
      return {"MUTE/UNMUTE: args must be a CBOR map", "MUTE/UNMUTE: missing key 0 (target_member_id)", {}};
    case SignalType::kStreamStart:
    case SignalType::kStreamStop:
      return {"STREAM_START/STOP: args must be a CBOR map", "STREAM_START/STOP: missing key 0 (stream_type)", {}};
    default:
      return {"CODEC_UPDATE: args must be a CBOR map", "CODEC_UPDATE: missing key 0 (codec_id)", {}};
  }
}

// key must be 0 or 1, the two slots ArgsKeys holds.
bool holds_unsigned(const ArgsKeys& keys, size_t key) {
  return keys.required[key].present && keys.required[key].first_is_unsigned;
}

Result<ArgsKeys> read_args_map(ByteView args) {
  codec::CborReader r(args);
  QTRY_ASSIGN(codec::CborHead map, r.head());
  if (map.major != codec::kCborMap) return make_error("not a map");
  ArgsKeys keys;
  // The map is nesting level 1; its values sit inside it.
  constexpr size_t kMapLevel = 1;
  // Reads one key and one value, then skips the value's nested items so the reader stands on the
  // next key. A key that is not unsigned fails the whole scan.
  auto read_entry = [&]() -> Status {
    QTRY_ASSIGN(codec::CborHead key, r.head());
    if (key.major != codec::kCborUnsigned) return make_error("key is not an unsigned integer");
    QTRY_ASSIGN(codec::CborHead value, r.head());
    QTRY(r.skip(value, kMapLevel));
    // Only the first entry per key is recorded. For example, {0: "x", 0: 5} leaves slot 0 present
    // but not unsigned, so the check reports key 0 missing.
    if (key.arg < keys.required.size() && !keys.required[key.arg].present) {
      keys.required[key.arg] = {true, value.major == codec::kCborUnsigned};
    }
    return {};
  };
  // An indefinite map ends at its break byte, not at a count.
  if (map.indefinite()) {
    while (!r.at_break()) QTRY(read_entry());
  } else {
    // Each entry takes at least two bytes, so a huge count ends at the end
    // of the input.
    for (uint64_t n = 0; n < map.arg; ++n) QTRY(read_entry());
  }
  // Bytes after the map's last entry are never read.
  return keys;
}

}  // namespace

std::optional<ArgsKeys> scan_args_map(ByteView args) {
  // Empty args give none, which check_args_schema reports as the not-a-map text.
  if (args.empty()) return std::nullopt;
  Result<ArgsKeys> keys = read_args_map(args);
  if (!keys.ok()) return std::nullopt;
  return *keys;
}

std::optional<std::string> check_args_schema(SignalType type, ByteView args) {
  // JOIN and LEAVE carry no schema, so any args pass, including empty or undecodable ones.
  if (type == SignalType::kJoin || type == SignalType::kLeave) return std::nullopt;
  const SchemaTexts texts = schema_of(type);
  std::optional<ArgsKeys> keys = scan_args_map(args);
  if (!keys) return std::string(texts.not_a_map);
  // The map check comes first, then key 0, then key 1. Key 1 is checked only when the code has a
  // text for it, which is only ROLE_CHANGE.
  if (!holds_unsigned(*keys, 0)) return std::string(texts.missing_key0);
  if (!texts.missing_key1.empty() && !holds_unsigned(*keys, 1)) return std::string(texts.missing_key1);
  return std::nullopt;
}

}  // namespace quendrel::clients
