// A small proto3 wire codec for flat messages: unsigned integer fields as
// varints and byte-string fields as length-delimited values.
//
// A message is described once, as a list of fields whose position (1 for
// the first) is the field number; records call encode/decode with that
// description and one FieldValue per field, in the same order.
//
// Encoding leaves out fields that are 0 or empty, so an all-zero message is
// no bytes at all. Decoding starts from the all-zero message, lets the last
// occurrence of a field win, keeps an integer's low bits as wide as its
// field, and skips unknown fields (groups included, within a fixed nesting
// budget). Failures read "failed to decode Protobuf message: " followed,
// when a field of the message was being read, by "Message.field: ", and
// then the cause.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codec/proto3_field.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::codec::proto3 {

enum class FieldKind : uint8_t {
  kUint,   // varint, wire type 0
  kBytes,  // length-delimited, wire type 2
};

struct Field {
  std::string_view name;
  FieldKind kind;
  // For kUint: how many low bits of a decoded varint the field keeps (8, 32
  // or 64).
  uint8_t bits = 0;
};

struct Message {
  std::string_view name;
  // Field number n is fields[n - 1]; every field number must be below 16 so
  // that a key is one byte.
  std::span<const Field> fields;
};

// values[i] belongs to message.fields[i].
Bytes encode(const Message& message, std::span<const FieldValue> values);

// One value per field of the message into out (message.fields.size()
// values); byte strings view the input. On failure out holds nothing to use.
Status decode(const Message& message, ByteView input, std::span<FieldValue> out);

}  // namespace quendrel::codec::proto3
