// The arguments of a signal: a CBOR map whose keys are all unsigned
// integers, and the keys each signal code requires in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/signal_type.h"
#include "codec/cbor_reader.h"
#include "common/bytes.h"

namespace quendrel::clients {

// One entry of the argument map: its key and the head of its value (which
// says whether the value is an unsigned integer).
struct ArgsEntry {
  uint64_t key = 0;
  codec::CborHead value;

  bool value_is_unsigned() const { return value.major == codec::kCborUnsigned; }
};

// The entries, in their encoded order (a key may repeat), of the one CBOR
// item at the start of args; bytes after it are ignored. None for empty
// args, an item that does not decode or is not a map, or any key that is
// not an unsigned integer.
std::optional<std::vector<ArgsEntry>> parse_args_map(ByteView args);

// None when args satisfy the code's schema, else the schema text (without
// the "bad args schema: " the verdict puts around it). Only the first entry
// with a required key counts.
std::optional<std::string> check_args_schema(SignalType type, ByteView args);

}  // namespace quendrel::clients
