// The value of one field of a flat record, as the proto3 and FlatBuffers
// codecs exchange it with the record that owns it: an unsigned integer or a
// view of a byte string. Decoders return views into their input, so a field
// that occurs several times costs no copy until the record takes the winner.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace quendrel::codec {

struct FieldValue {
  uint64_t integer = 0;
  ByteView bytes;
};

}  // namespace quendrel::codec
