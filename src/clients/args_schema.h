// The arguments of a signal: a CBOR map whose keys are all unsigned
// integers, and the keys each signal code requires in it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "clients/signal_type.h"
#include "common/bytes.h"

namespace quendrel::clients {

// What the schema reads of an argument map: for each of the keys a code may
// require (0 and 1), whether the map has an entry with that key and whether
// the first such entry holds an unsigned integer. Later entries with the key
// count for nothing.
struct ArgsKeys {
  struct Slot {
    bool present = false;
    bool first_is_unsigned = false;
  };
  std::array<Slot, 2> required;
};

// Reads the one CBOR item at the start of args in a single pass, keeping
// only ArgsKeys (a map of ten million entries costs no more memory than one
// of two); bytes after the item are ignored. None for empty args, an item
// that does not decode or is not a map, or any key that is not an unsigned
// integer.
std::optional<ArgsKeys> scan_args_map(ByteView args);

// None when args satisfy the code's schema, else the schema text (without
// the "bad args schema: " the verdict puts around it). Only the first entry
// with a required key counts.
std::optional<std::string> check_args_schema(SignalType type, ByteView args);

}  // namespace quendrel::clients
