// One engine for the payload records in their three wire forms. A record is
// a struct of unsigned integers and one byte string, declared once as a
// RecordDescription: per field, in position order, its Protobuf name, its
// CBOR key and its member. Position n is CBOR map entry n, Protobuf field n
// and FlatBuffers slot n - 1.
//
// What differs between records is data in the description: whether the
// FlatBuffers form writes an empty byte vector, whether its vtable stops at
// the last written slot, which field states the byte string's length, and
// how a FlatBuffers slot that fails its bounds check is reported.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "clients/wire/payload_format.h"
#include "codec/cbor_record.h"
#include "codec/codec_error.h"
#include "codec/flatbuffers.h"
#include "codec/proto3.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::clients::wire {

template <class R>
struct RecordField {
  std::string_view name;      // Protobuf field name, shown in failures
  std::string_view cbor_key;  // also the name of a missing or repeated field
  std::variant<uint8_t R::*, uint32_t R::*, uint64_t R::*, Bytes R::*> member;
};

enum class FlatBoundsFailure : uint8_t {
  kFieldError,      // Decode "flatbuffers field error"
  kLengthMismatch,  // LengthMismatch
};

template <class R, size_t N>
struct RecordDescription {
  std::string_view name;
  std::array<RecordField<R>, N> fields;
  std::string_view flat_reader;
  bool flat_write_empty_bytes;
  bool flat_trim_vtable;
  FlatBoundsFailure flat_bounds_failure;
  // Index of the field that must equal the byte string's length, if any.
  std::optional<size_t> length_field;
};

namespace detail {

template <class R>
constexpr uint8_t field_bits(const RecordField<R>& f) {
  switch (f.member.index()) {
    case 0: return 8;
    case 1: return 32;
    case 2: return 64;
    default: return 0;
  }
}
template <class R>
constexpr bool is_bytes(const RecordField<R>& f) {
  return f.member.index() == 3;
}

// Built element by element, never by assigning a variant, which some
// compilers refuse in constant evaluation.
template <class R>
constexpr codec::CborField<R> cbor_field(const RecordField<R>& f) {
  using Member = typename codec::CborField<R>::Member;
  return codec::CborField<R>{f.cbor_key, std::visit([](auto member) { return Member(member); }, f.member)};
}

template <class R, size_t N, size_t... I>
constexpr std::array<codec::CborField<R>, N> cbor_fields(const RecordDescription<R, N>& desc,
                                                         std::index_sequence<I...>) {
  return {{cbor_field(desc.fields[I])...}};
}

template <class R, size_t N>
constexpr std::array<codec::proto3::Field, N> proto3_fields(const RecordDescription<R, N>& desc) {
  std::array<codec::proto3::Field, N> out{};
  for (size_t i = 0; i < N; ++i) {
    const auto& f = desc.fields[i];
    out[i] = is_bytes(f) ? codec::proto3::Field{f.name, codec::proto3::FieldKind::kBytes, 0}
                         : codec::proto3::Field{f.name, codec::proto3::FieldKind::kUint, field_bits(f)};
  }
  return out;
}

template <class R, size_t N>
constexpr std::array<codec::flatbuffers::SlotKind, N> flat_slots(const RecordDescription<R, N>& desc) {
  using codec::flatbuffers::SlotKind;
  std::array<SlotKind, N> out{};
  for (size_t i = 0; i < N; ++i) {
    switch (field_bits(desc.fields[i])) {
      case 8: out[i] = SlotKind::kUint8In32; break;
      case 32: out[i] = SlotKind::kUint32; break;
      case 64: out[i] = SlotKind::kUint64; break;
      default: out[i] = SlotKind::kBytes; break;
    }
  }
  return out;
}

}  // namespace detail

// Views of a record's fields, in position order.
template <class R, size_t N>
std::array<codec::FieldValue, N> field_values(const RecordDescription<R, N>& desc, const R& record) {
  std::array<codec::FieldValue, N> out{};
  for (size_t i = 0; i < N; ++i) {
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<decltype(member), Bytes R::*>) {
            out[i].bytes = ByteView(record.*member);
          } else {
            out[i].integer = record.*member;
          }
        },
        desc.fields[i].member);
  }
  return out;
}

// The record that owns copies of the given values; integers narrowed to
// their fields' widths.
template <class R, size_t N>
R record_from(const RecordDescription<R, N>& desc, std::span<const codec::FieldValue> values) {
  R record{};
  for (size_t i = 0; i < N; ++i) {
    std::visit(
        [&](auto member) {
          using Member = std::remove_reference_t<decltype(record.*member)>;
          if constexpr (std::is_same_v<Member, Bytes>) {
            record.*member = to_bytes(values[i].bytes);
          } else {
            record.*member = static_cast<Member>(values[i].integer);
          }
        },
        desc.fields[i].member);
  }
  return record;
}

// Every failure below is returned as the Error whose text is the display
// text of its CodecError.
template <class R, size_t N>
class RecordCodec {
 public:
  constexpr explicit RecordCodec(const RecordDescription<R, N>& desc)
      : desc_(desc),
        cbor_(detail::cbor_fields(desc, std::make_index_sequence<N>{})),
        proto3_(detail::proto3_fields(desc)),
        slots_(detail::flat_slots(desc)) {}

  Bytes encode(const R& record, PayloadFormat format) const { return encode(field_values(desc_, record), format); }

  // The record given as its field values (a sender's byte string stays its
  // own, uncopied).
  Bytes encode(const std::array<codec::FieldValue, N>& values, PayloadFormat format) const {
    switch (format) {
      case PayloadFormat::kCbor: return encode_cbor(values);
      case PayloadFormat::kProtobuf: return codec::proto3::encode(message(), values);
      default: return codec::flatbuffers::build(table(), values);
    }
  }

  // Every entry is written, also when it is 0 or empty: all keys are
  // required.
  Bytes encode_cbor(const R& record) const { return encode_cbor(field_values(desc_, record)); }
  Bytes encode_cbor(const std::array<codec::FieldValue, N>& values) const {
    Bytes out;
    codec::append_cbor_values(out, std::span<const codec::CborField<R>>(cbor_), values);
    return out;
  }

  Result<R> decode(ByteView input, PayloadFormat format) const {
    switch (format) {
      case PayloadFormat::kCbor: return decode_cbor(input);
      case PayloadFormat::kProtobuf: return decode_protobuf(input);
      default: return decode_flatbuffers(input);
    }
  }

  Result<R> decode_cbor(ByteView input,
                        codec::cbor_detail::Readers readers = codec::cbor_detail::Readers::kInOrderFirst) const {
    QTRY_ASSIGN(R record, codec::decode_cbor_record(input, std::span<const codec::CborField<R>>(cbor_), readers));
    QTRY(check_length(field_values(desc_, record)));
    return record;
  }

  Result<R> decode_protobuf(ByteView input) const {
    QTRY_ASSIGN(auto values, protobuf_values(input));
    return record_from(desc_, values);
  }

  Result<R> decode_flatbuffers(ByteView input) const {
    QTRY_ASSIGN(auto values, flatbuffers_values(input));
    return record_from(desc_, values);
  }

  // decode's outcome as field values, the byte string not copied: it views
  // the input, or `storage` for the CBOR form (which is decoded into it). For
  // a receiver that reads the fields and keeps nothing.
  Result<std::array<codec::FieldValue, N>> decode_values(ByteView input, PayloadFormat format, R& storage) const {
    switch (format) {
      case PayloadFormat::kCbor: {
        std::array<codec::FieldValue, N> values;
        if (codec::read_cbor_values_in_order(input, std::span<const codec::CborField<R>>(cbor_), values)) {
          QTRY(check_length(values));
          return values;
        }
        // The in-order reader has declined the input already.
        QTRY_ASSIGN(storage, decode_cbor(input, codec::cbor_detail::Readers::kGeneralOnly));
        return field_values(desc_, storage);
      }
      case PayloadFormat::kProtobuf: return protobuf_values(input);
      default: return flatbuffers_values(input);
    }
  }

  const RecordDescription<R, N>& description() const { return desc_; }

 private:
  codec::proto3::Message message() const { return {desc_.name, proto3_}; }
  codec::flatbuffers::Table table() const {
    return {desc_.flat_reader, slots_, desc_.flat_write_empty_bytes, desc_.flat_trim_vtable};
  }

  // Values view the input; the record's own check after its fields have
  // been read.
  Result<std::array<codec::FieldValue, N>> protobuf_values(ByteView input) const {
    std::array<codec::FieldValue, N> values;
    Status decoded = codec::proto3::decode(message(), input, values);
    if (!decoded) return codec::CodecError::decode(std::move(decoded).error().message).to_error();
    QTRY(check_length(values));
    return values;
  }

  Result<std::array<codec::FieldValue, N>> flatbuffers_values(ByteView input) const {
    auto reader = codec::flatbuffers::TableReader::open(table(), input);
    if (!reader) return codec::CodecError::decode(std::move(reader).error().message).to_error();
    std::array<codec::FieldValue, N> values{};
    for (size_t i = 0; i < N; ++i) {
      if (reader->read(i, values[i])) continue;
      if (desc_.flat_bounds_failure == FlatBoundsFailure::kLengthMismatch) {
        return codec::CodecError::length_mismatch().to_error();
      }
      return codec::CodecError::decode("flatbuffers field error").to_error();
    }
    QTRY(check_length(values));
    return values;
  }

  Status check_length(std::span<const codec::FieldValue> values) const {
    if (desc_.length_field && !length_matches(values)) return codec::CodecError::length_mismatch().to_error();
    return {};
  }

  bool length_matches(std::span<const codec::FieldValue> values) const {
    for (size_t i = 0; i < N; ++i) {
      if (detail::is_bytes(desc_.fields[i]))
        return values[*desc_.length_field].integer == values[i].bytes.size();
    }
    return true;
  }

  RecordDescription<R, N> desc_;
  std::array<codec::CborField<R>, N> cbor_;
  std::array<codec::proto3::Field, N> proto3_;
  std::array<codec::flatbuffers::SlotKind, N> slots_;
};

}  // namespace quendrel::clients::wire
