// Records as CBOR maps, written and read from one small description per
// record: each field's key, its member (whose type gives the width: 8, 16,
// 32 or 64-bit unsigned, or a byte string) and whether it is required.
//
//   struct Ping { uint32_t id = 0; Bytes body; uint8_t mode = 0; };
//   inline constexpr CborField<Ping> kPingFields[] = {
//       {"id", &Ping::id}, {"body", &Ping::body},
//       {"mode", &Ping::mode, CborPresence::kOptional}};
//   Bytes wire = encode_cbor_record(ping, kPingFields);
//   Result<Ping> back = decode_cbor_record(wire, kPingFields);
//
// Encoding writes a definite-length map with the fields in description
// order, every key a text string and every number and length in its
// shortest head; an optional field that is 0 or empty is left out.
//
// Decoding reads the first data item of the input (later bytes are ignored)
// and is lenient about form, strict about content:
//  - tags are skipped in front of the map, keys and values; in front of an
//    integer field, tag 2 or 3 followed by a byte string is a bignum;
//  - the map may be definite or indefinite, its keys in any order, each a
//    definite text or byte string of at most 4096 bytes (text keys must be
//    UTF-8); an unknown key is skipped with its value, which must be a
//    well-formed item; a field met twice fails before its value is read;
//  - integers take any head width and must fit the field's width; byte
//    strings may be definite, chunked, or an array of 8-bit integers;
//  - nesting is limited to 256 levels, the record's map being the first;
//  - after the map, required fields are checked in description order and
//    the first absent one is reported; absent optional fields stay 0.
// A failure is the Error of CodecError::decode with the first fault met;
// record checks after the map (length fields) are the caller's. Memory
// follows the bytes present, never a declared length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "codec/cbor_reader.h"
#include "codec/cbor_writer.h"
#include "codec/proto3_field.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::codec {

enum class CborPresence : uint8_t { kRequired, kOptional };

template <class R>
struct CborField {
  // The alternatives' order matches cbor_detail::Kind.
  using Member = std::variant<uint8_t R::*, uint16_t R::*, uint32_t R::*, uint64_t R::*, Bytes R::*>;

  std::string_view key;
  Member member;
  CborPresence presence = CborPresence::kRequired;
};

namespace cbor_detail {

enum class Kind : uint8_t { kU8, kU16, kU32, kU64, kBytes };
inline constexpr size_t kMaxFields = 64;

// One field of a description bound to the record being decoded; `target`
// points at a member of the type that `kind` names.
struct Slot {
  std::string_view key;
  Kind kind = Kind::kU8;
  bool required = true;
  void* target = nullptr;
};

// How decode_record reads: first the reader of records as this library
// writes them, which declines every other form, then the general rules.
// kGeneralOnly skips the first, for tests that hold the two to one outcome.
enum class Readers : uint8_t { kInOrderFirst, kGeneralOnly };

Status decode_record(ByteView input, std::span<const Slot> slots, Readers readers = Readers::kInOrderFirst);

// The first of those readers alone, its values (one per slot) viewing the
// input; false, with nothing to use in values, for every other form.
bool read_in_order(ByteView input, std::span<const Slot> slots, std::span<FieldValue> values);

// The slots of a description; targets point into record when one is given.
template <class R>
void bind_slots(std::span<const CborField<R>> fields, R* record, std::span<Slot> slots) {
  if (fields.size() > kMaxFields) fatal("CBOR record description has too many fields");
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    slots[i].key = f.key;
    slots[i].kind = static_cast<Kind>(f.member.index());
    slots[i].required = f.presence == CborPresence::kRequired;
    if (record != nullptr) std::visit([&](auto member) { slots[i].target = &(record->*member); }, f.member);
  }
}

}  // namespace cbor_detail

// A record given as one value per field, in description order: the integer,
// or a view of the byte string. Senders encode straight from the bytes they
// were handed, without first copying them into a record.
//
// Appends the encoding to out, which grows once: the entries are sized
// first, then written in place. An optional field whose value is 0 or empty
// is left out.
template <class R>
void append_cbor_values(Bytes& out, std::span<const CborField<R>> fields, std::span<const FieldValue> values) {
  auto written = [&](size_t i) {
    return fields[i].presence == CborPresence::kRequired ||
           (std::holds_alternative<Bytes R::*>(fields[i].member) ? !values[i].bytes.empty()
                                                                 : values[i].integer != 0);
  };
  size_t entries = 0;
  size_t size = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!written(i)) continue;
    ++entries;
    size += cbor_head_size(fields[i].key.size()) + fields[i].key.size();
    if (std::holds_alternative<Bytes R::*>(fields[i].member)) {
      size += cbor_head_size(values[i].bytes.size()) + values[i].bytes.size();
    } else {
      size += cbor_head_size(values[i].integer);
    }
  }
  size += cbor_head_size(entries);
  const size_t start = out.size();
  out.resize(start + size);
  uint8_t* at = out.data() + start;
  at += write_cbor_head(at, kCborMap, entries);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!written(i)) continue;
    at += write_cbor_head(at, kCborText, fields[i].key.size());
    at = std::copy(fields[i].key.begin(), fields[i].key.end(), at);
    if (std::holds_alternative<Bytes R::*>(fields[i].member)) {
      at += write_cbor_head(at, kCborBytes, values[i].bytes.size());
      at = std::copy(values[i].bytes.begin(), values[i].bytes.end(), at);
    } else {
      at += write_cbor_head(at, kCborUnsigned, values[i].integer);
    }
  }
}

// The values of a record's fields, in description order; byte strings view
// the record.
template <class R>
void cbor_values_of(const R& record, std::span<const CborField<R>> fields, std::span<FieldValue> out) {
  for (size_t i = 0; i < fields.size(); ++i) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, Bytes>) {
            out[i] = FieldValue{0, ByteView(value)};
          } else {
            out[i] = FieldValue{uint64_t{value}, {}};
          }
        },
        fields[i].member);
  }
}

// Appends the record's encoding to out (as append_cbor_values).
template <class R>
void append_cbor_record(Bytes& out, const R& record, std::span<const CborField<R>> fields) {
  if (fields.size() > cbor_detail::kMaxFields) fatal("CBOR record description has too many fields");
  std::array<FieldValue, cbor_detail::kMaxFields> values;
  cbor_values_of(record, fields, std::span<FieldValue>(values.data(), fields.size()));
  append_cbor_values(out, fields, std::span<const FieldValue>(values.data(), fields.size()));
}

template <class R>
Bytes encode_cbor_record(const R& record, std::span<const CborField<R>> fields) {
  Bytes out;
  append_cbor_record(out, record, fields);
  return out;
}

template <class R>
Result<R> decode_cbor_record(ByteView input, std::span<const CborField<R>> fields,
                             cbor_detail::Readers readers = cbor_detail::Readers::kInOrderFirst) {
  R record{};
  std::array<cbor_detail::Slot, cbor_detail::kMaxFields> slots;
  cbor_detail::bind_slots(fields, &record, std::span<cbor_detail::Slot>(slots));
  QTRY(cbor_detail::decode_record(input, std::span<const cbor_detail::Slot>(slots.data(), fields.size()), readers));
  return record;
}

// For a receiver that reads a record's fields and keeps nothing: the values
// of a record in the form this library writes (one per field, byte strings
// viewing the input), as decode_cbor_record reads it first. False, with
// nothing to use in values, for every other form; decode_cbor_record then
// gives the outcome.
template <class R>
bool read_cbor_values_in_order(ByteView input, std::span<const CborField<R>> fields, std::span<FieldValue> values) {
  std::array<cbor_detail::Slot, cbor_detail::kMaxFields> slots;
  cbor_detail::bind_slots<R>(fields, nullptr, std::span<cbor_detail::Slot>(slots));
  return cbor_detail::read_in_order(input, std::span<const cbor_detail::Slot>(slots.data(), fields.size()), values);
}

template <class R, size_t N>
Bytes encode_cbor_record(const R& record, const CborField<R> (&fields)[N]) {
  return encode_cbor_record(record, std::span<const CborField<R>>(fields));
}

template <class R, size_t N>
Result<R> decode_cbor_record(ByteView input, const CborField<R> (&fields)[N]) {
  return decode_cbor_record(input, std::span<const CborField<R>>(fields));
}

}  // namespace quendrel::codec
