// The TLS presentation language as MLS uses it: fixed-width big-endian
// integers, variable-length vectors behind a 1-, 2- or 4-byte length prefix,
// optional values behind a presence byte. Encoders append to a ByteWriter;
// decoders read from a ByteReader and fail with one of the texts below, which
// are written to stand after a caller's "... parse: " prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::mls::tls {

inline constexpr std::string_view kEndedEarly = "input ended early";
inline constexpr std::string_view kLeftOver = "bytes left over";
inline constexpr std::string_view kBadVectorLength = "bad vector length";
inline constexpr std::string_view kUndefinedEnum = "undefined enumeration value";
inline constexpr std::string_view kBadOptional = "bad optional presence byte";

inline Error ended_early() { return make_error(std::string(kEndedEarly)); }
inline Error left_over() { return make_error(std::string(kLeftOver)); }
inline Error bad_vector_length() { return make_error(std::string(kBadVectorLength)); }
inline Error undefined_enum() { return make_error(std::string(kUndefinedEnum)); }

// The largest length a vector prefix can carry (the 4-byte form).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 30) - 1;
inline constexpr std::string_view kVectorTooLong = "vector longer than 2^30 - 1 bytes";

// Bytes a vector of `body` bytes takes with its prefix. A body longer than
// kMaxVarint, which cannot be written, counts with the longest prefix.
constexpr uint64_t vector_size(uint64_t body) {
  return body + (body < 0x40 ? 1 : body < 0x4000 ? 2 : 4);
}

// ---- writing ----

// Shortest form always. A length above kMaxVarint cannot be represented: the
// writer is marked failed (ByteWriter::fail) and nothing is written. Input
// can ask for such a vector (a tree built from many peers' leaves, a host's
// key package in a commit), so this is a failure of the step, never of the
// process.
void write_varint(ByteWriter& w, uint64_t n);
// A vector that cannot be written is not copied either.
void write_opaque(ByteWriter& w, ByteView v);

// Opens a vector whose length is not yet known; end_vector writes the prefix
// in its shortest form, moving the body only when it exceeds 63 bytes, and
// marks the writer failed when the body exceeds kMaxVarint.
size_t begin_vector(ByteWriter& w);
void end_vector(ByteWriter& w, size_t at);

template <class F>
void write_vector(ByteWriter& w, F&& body) {
  size_t at = begin_vector(w);
  body();
  end_vector(w, at);
}

// ---- reading ----

Status read_u8(ByteReader& r, uint8_t& out);
Status read_u16(ByteReader& r, uint16_t& out);
Status read_u32(ByteReader& r, uint32_t& out);
Status read_u64(ByteReader& r, uint64_t& out);
// Refuses the reserved 0b11 prefix and any prefix longer than needed.
Status read_varint(ByteReader& r, uint64_t& out);
// The body of a vector: `body` reads exactly its bytes, `r` moves past them.
Status read_vector(ByteReader& r, ByteReader& body);
Status read_opaque(ByteReader& r, Bytes& out);
Status read_opaque_view(ByteReader& r, ByteView& out);
Status read_fixed(ByteReader& r, size_t n, Bytes& out);
Status read_presence(ByteReader& r, bool& present);
Status expect_end(const ByteReader& r);

// Walks the elements of a vector body with read_one(ByteReader&, T&) ->
// Status, keeping none of them, and counts them. More than max_count
// elements are refused with `too_many` once the count passes it, before the
// rest is looked at; each element read is also shown to each(const T&) ->
// Status, which may refuse it (a bound on elements of one kind).
template <class T, class F, class G>
Result<size_t> count_vector_of(ByteReader body, F&& read_one, size_t max_count, std::string_view too_many,
                               G&& each) {
  size_t count = 0;
  T scratch{};
  while (!body.empty()) {
    if (count == max_count) return make_error(std::string(too_many));
    size_t before = body.remaining();
    QTRY(read_one(body, scratch));
    // Every element occupies at least one byte; a reader that took none
    // would loop forever on hostile input.
    if (body.remaining() == before) return bad_vector_length();
    QTRY(each(std::as_const(scratch)));
    ++count;
  }
  return count;
}

template <class T, class F>
Result<size_t> count_vector_of(ByteReader body, F&& read_one, size_t max_count = SIZE_MAX,
                               std::string_view too_many = kBadVectorLength) {
  return count_vector_of<T>(body, read_one, max_count, too_many, [](const T&) { return Status{}; });
}

// A vector of elements, each read by read_one(ByteReader&, T&) -> Status.
// The elements are counted before any is kept, so the vector is allocated
// once at its final size: growth by doubling would let a list of tiny
// elements cost several times its wire size. max_count, too_many and each
// are as for count_vector_of.
template <class T, class F, class G>
Status read_vector_of(ByteReader& r, std::vector<T>& out, F&& read_one, size_t max_count, std::string_view too_many,
                      G&& each) {
  ByteReader body;
  QTRY(read_vector(r, body));
  QTRY_ASSIGN(size_t count, count_vector_of<T>(body, read_one, max_count, too_many, each));
  out.clear();
  out.reserve(count);
  while (!body.empty()) {
    T item{};
    QTRY(read_one(body, item));
    out.push_back(std::move(item));
  }
  return {};
}

template <class T, class F>
Status read_vector_of(ByteReader& r, std::vector<T>& out, F&& read_one, size_t max_count = SIZE_MAX,
                      std::string_view too_many = kBadVectorLength) {
  return read_vector_of(r, out, read_one, max_count, too_many, [](const T&) { return Status{}; });
}

// An enumeration of 1 or 2 bytes whose defined values are first..last.
template <class E>
Status read_enum(ByteReader& r, E& out, std::underlying_type_t<E> first,
                 std::underlying_type_t<E> last) {
  using U = std::underlying_type_t<E>;
  static_assert(sizeof(U) <= 2);
  ByteReader t = r;
  uint64_t v = 0;
  if (!t.uint_be(v, sizeof(U))) return ended_early();
  if (v < first || v > last) return undefined_enum();
  r = t;
  out = static_cast<E>(v);
  return {};
}

template <class E>
void write_enum(ByteWriter& w, E e) {
  using U = std::underlying_type_t<E>;
  w.uint_be(static_cast<U>(e), sizeof(U));
}

template <class T, class F>
void write_vector_of(ByteWriter& w, const std::vector<T>& items, F&& write_one) {
  write_vector(w, [&] {
    for (const auto& item : items) write_one(w, item);
  });
}

// optional<T>: a presence byte, then the value when present. T has
// encode/decode found by argument-dependent lookup.
template <class T>
void write_optional(ByteWriter& w, const std::optional<T>& v) {
  w.u8(v ? 1 : 0);
  if (v) encode(w, *v);
}

template <class T>
Status read_optional(ByteReader& r, std::optional<T>& v) {
  bool present = false;
  QTRY(read_presence(r, present));
  v.reset();
  if (!present) return {};
  v.emplace();
  return decode(r, *v);
}

// What `w` holds, or kVectorTooLong when some vector written into it was
// longer than a prefix can carry. Every step whose output input can make
// that long takes its bytes here; writers of fixed-size fields alone
// (hashes, keys, secrets, counters) may take them directly.
Result<Bytes> finish(ByteWriter& w);

// Whole-value helpers for any type with encode(ByteWriter&, const T&) and
// decode(ByteReader&, T&) found by argument-dependent lookup.
template <class T>
Result<Bytes> serialize(const T& value) {
  ByteWriter w;
  encode(w, value);
  return finish(w);
}

template <class T>
Result<T> deserialize(ByteView in) {
  ByteReader r(in);
  T value{};
  QTRY(decode(r, value));
  QTRY(expect_end(r));
  return value;
}

}  // namespace quendrel::mls::tls
