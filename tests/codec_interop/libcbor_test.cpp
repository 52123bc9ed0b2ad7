// Our envelopes and control requests read by libcbor give the same values,
// and maps that libcbor writes in its own varied forms read back here as
// the same records.
#include <cbor.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "node/control_request.h"
#include "node/envelope.h"

namespace quendrel::node {
namespace {

// Deleter for Item. cbor_decref takes a pointer to the pointer, so only this local copy is
// cleared, not the unique_ptr's own member.
struct ItemRelease {
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Item = std::unique_ptr<cbor_item_t, ItemRelease>;

// Parses bytes into one libcbor item. The test fails unless parsing succeeded and consumed every
// byte, so trailing data counts as a failure. The Item may be null on error, which is why callers
// assert on it before use.
Item load(ByteView bytes) {
  cbor_load_result result;
  Item item(cbor_load(bytes.data(), bytes.size(), &result));
  EXPECT_EQ(result.error.code, CBOR_ERR_NONE);
  EXPECT_EQ(result.read, bytes.size());
  return item;
}

// Re-encodes an item with libcbor. The buffer that cbor_serialize_alloc allocates is copied out up
// to the returned length, not the capacity, and is then released with std::free.
Bytes serialize(const cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  size_t capacity = 0;
  size_t length = cbor_serialize_alloc(item, &buffer, &capacity);
  Bytes out(buffer, buffer + length);
  std::free(buffer);
  return out;
}

// Narrowest libcbor width that holds v. Values up to 255, including those small enough to sit in
// the head, map to CBOR_INT_8; 256 maps to 16-bit, 65536 to 32-bit, and 2^32 to 64-bit.
cbor_int_width shortest_width(uint64_t v) {
  if (v <= UINT8_MAX) return CBOR_INT_8;
  if (v <= UINT16_MAX) return CBOR_INT_16;
  if (v <= UINT32_MAX) return CBOR_INT_32;
  return CBOR_INT_64;
}

// One map entry as libcbor sees it.
struct Seen {
  std::string key;
  // Selects which of number or bytes carries the value; the other keeps its default, so comparing
  // both fields is harmless.
  bool is_uint = false;
  uint64_t number = 0;
  Bytes bytes;
};

// The entries of a definite map with text keys and uint or byte-string
// values, asserting that every integer sits in its shortest head.
std::vector<Seen> entries_of(const cbor_item_t* map) {
  std::vector<Seen> out;
  EXPECT_TRUE(cbor_isa_map(map));
  EXPECT_TRUE(cbor_map_is_definite(map));
  const cbor_pair* pairs = cbor_map_handle(map);
  // Entries are collected in wire order, so comparing them with expect_same also checks key order.
  for (size_t i = 0; i < cbor_map_size(map); ++i) {
    Seen s;
    EXPECT_TRUE(cbor_isa_string(pairs[i].key) && cbor_string_is_definite(pairs[i].key));
    // The key is copied by its stored length rather than up to a NUL.
    s.key.assign(reinterpret_cast<const char*>(cbor_string_handle(pairs[i].key)), cbor_string_length(pairs[i].key));
    const cbor_item_t* v = pairs[i].value;
    if (cbor_isa_uint(v)) {
      s.is_uint = true;
      s.number = cbor_get_int(v);
      // libcbor keeps the width it read, so this catches any integer written wider than needed.
      EXPECT_EQ(cbor_int_get_width(v), shortest_width(s.number)) << s.key;
    } else {
      // Any value that is not a uint must be a definite byte string; a chunked one fails here.
      EXPECT_TRUE(cbor_isa_bytestring(v) && cbor_bytestring_is_definite(v)) << s.key;
      s.bytes.assign(cbor_bytestring_handle(v), cbor_bytestring_handle(v) + cbor_bytestring_length(v));
    }
    out.push_back(std::move(s));
  }
  return out;
}

Seen uint_entry(std::string key, uint64_t v) { return {std::move(key), true, v, {}}; }
Seen bytes_entry(std::string key, Bytes b) { return {std::move(key), false, 0, std::move(b)}; }

// Compares entries position by position, so the same entries in another order fail. The size
// ASSERT stops the test before the loop could index past the shorter vector.
void expect_same(const std::vector<Seen>& got, const std::vector<Seen>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << i;
    EXPECT_EQ(got[i].is_uint, want[i].is_uint) << want[i].key;
    EXPECT_EQ(got[i].number, want[i].number) << want[i].key;
    EXPECT_EQ(got[i].bytes, want[i].bytes) << want[i].key;
  }
}

// Deterministic filler: byte i is seed + 7i wrapped to 8 bits. For example, seed 3 gives 03 0a 11
// 18.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The envelopes put fields on and just past the head-width boundaries (23/24, 255/256,
// 65535/65536, UINT32_MAX, 2^32, UINT64_MAX). They also include an empty gid and payload, and a
// 70000-byte payload whose length needs a 4-byte head.
std::vector<FrameEnvelope> sample_envelopes() {
  std::vector<FrameEnvelope> out;
  out.push_back({1, pattern(16, 0), 6, 0, 1, 702, 1, 1, 20, pattern(20, 3), 0});
  out.push_back({1, pattern(16, 9), 23, 24, 2, 255, 256, 65535, 0, {}, 2});
  out.push_back({255, pattern(16, 1), UINT64_MAX, UINT32_MAX, 3, 65536, UINT16_MAX, UINT32_MAX, 300, pattern(300, 5), 255});
  out.push_back({0, {}, 0x100000000ull, 0, 0, 0, 0, 0, 70000, pattern(70000, 11), 1});
  return out;
}

// Expected entries in the encoder's key order. "pf" is expected only when nonzero, so a zero pf
// must be left out of encode_frame's map entirely.
std::vector<Seen> expected_entries(const FrameEnvelope& e) {
  std::vector<Seen> want = {uint_entry("v", e.v),   bytes_entry("gid", e.gid), uint_entry("ep", e.ep),
                            uint_entry("tid", e.tid), uint_entry("st", e.st),    uint_entry("sid", e.sid),
                            uint_entry("fl", e.fl),  uint_entry("seq", e.seq),  uint_entry("psz", e.psz),
                            bytes_entry("pl", e.pl)};
  if (e.pf != 0) want.push_back(uint_entry("pf", e.pf));
  return want;
}

TEST(LibcborInterop, ReadsOurEnvelopesAsTheSameValues) {
  for (const auto& e : sample_envelopes()) {
    Bytes ours = encode_frame(e);
    Item item = load(ours);
    ASSERT_TRUE(item);
    expect_same(entries_of(item.get()), expected_entries(e));
    // libcbor writes each integer at the width it read and each length in
    // its shortest head, so an identical rewrite means ours was preferred.
    EXPECT_EQ(to_hex(serialize(item.get())), to_hex(ours));
  }
}

TEST(LibcborInterop, ReadsOurControlRequestsAsTheSameValues) {
  // Values cross width boundaries as well, such as 23/24, 65536 and UINT32_MAX, and the argument
  // blobs range from empty to 1000 bytes.
  const ControlRequest samples[] = {
      {1, 9, 7, 3, 0, {}},
      {10, UINT32_MAX, 65536, 24, 5, pattern(5, 2)},
      {UINT16_MAX, 0, 0, UINT32_MAX, 1000, pattern(1000, 4)},
  };
  for (const auto& r : samples) {
    Bytes ours = encode_control(r);
    Item item = load(ours);
    ASSERT_TRUE(item);
    expect_same(entries_of(item.get()), {uint_entry("op", r.op), uint_entry("rid", r.rid), uint_entry("sid", r.sid),
                                         uint_entry("tid", r.tid), uint_entry("alen", r.alen),
                                         bytes_entry("args", r.args)});
    EXPECT_EQ(to_hex(serialize(item.get())), to_hex(ours));
  }
}

// How libcbor is asked to write a record.
struct Style {
  const char* name;
  bool wide_integers = false;   // every integer in an 8-byte head
  // Map written without a count and closed by a break.
  bool indefinite_map = false;
  bool chunked_bytes = false;   // indefinite byte strings of small chunks
  bool tagged = false;          // tags around the map, keys and values
  // Keys become byte strings with the same bytes instead of text strings.
  bool byte_keys = false;
  // Entries are written in reverse of the expected order.
  bool reversed = false;
  bool unknown_keys = false;    // extra keys with nested values in between
  // Each byte value becomes a uint item in a definite array instead of a byte string.
  bool bytes_as_arrays = false;
};

// Picks the narrowest builder for v unless wide_integers forces the 64-bit form for every value,
// even 0.
Item integer(uint64_t v, const Style& s) {
  if (s.wide_integers) return Item(cbor_build_uint64(v));
  if (v <= UINT8_MAX) return Item(cbor_build_uint8(static_cast<uint8_t>(v)));
  if (v <= UINT16_MAX) return Item(cbor_build_uint16(static_cast<uint16_t>(v)));
  if (v <= UINT32_MAX) return Item(cbor_build_uint32(static_cast<uint32_t>(v)));
  return Item(cbor_build_uint64(v));
}

// Builds the value in one of three forms: an array of integers, a definite byte string, or an
// indefinite string in 7-byte chunks. In the chunked form a 20-byte value becomes chunks of 7, 7
// and 6, and an empty value becomes no chunks at all.
Item byte_string(const Bytes& b, const Style& s) {
  if (s.bytes_as_arrays) {
    Item array(cbor_new_definite_array(b.size()));
    for (uint8_t v : b) EXPECT_TRUE(cbor_array_push(array.get(), integer(v, s).get()));
    return array;
  }
  if (!s.chunked_bytes) return Item(cbor_build_bytestring(b.data(), b.size()));
  Item chunked(cbor_new_indefinite_bytestring());
  for (size_t at = 0; at < b.size(); at += 7) {
    const size_t n = std::min<size_t>(7, b.size() - at);
    Item chunk(cbor_build_bytestring(b.data() + at, n));
    EXPECT_TRUE(cbor_bytestring_add_chunk(chunked.get(), chunk.get()));
  }
  return chunked;
}

Item maybe_tag(Item inner, uint64_t tag, const Style& s) {
  if (!s.tagged) return inner;
  return Item(cbor_build_tag(tag, inner.get()));
}

// Keys are text or byte strings depending on the style, and are wrapped in tag 24 when tagged.
Item key(const std::string& k, const Style& s) {
  Item item(s.byte_keys ? cbor_build_bytestring(reinterpret_cast<const unsigned char*>(k.data()), k.size())
                        : cbor_build_stringn(k.data(), k.size()));
  return maybe_tag(std::move(item), 24, s);
}

// Value stored under an unknown key. It is an indefinite map holding a nested array with a
// negative integer, a text and a tagged float, plus a bool key mapped to null. This forces a
// reader to skip nested items of many kinds.
Item unknown_value() {
  Item inner(cbor_new_definite_array(3));
  EXPECT_TRUE(cbor_array_push(inner.get(), Item(cbor_build_negint32(99999)).get()));
  EXPECT_TRUE(cbor_array_push(inner.get(), Item(cbor_build_stringn("caf\xc3\xa9", 5)).get()));
  EXPECT_TRUE(cbor_array_push(inner.get(), Item(cbor_build_tag(1, Item(cbor_build_float8(1.5)).get())).get()));
  Item map(cbor_new_indefinite_map());
  EXPECT_TRUE(cbor_map_add(map.get(), {Item(cbor_build_uint8(0)).get(), inner.get()}));
  EXPECT_TRUE(cbor_map_add(map.get(), {Item(cbor_build_bool(true)).get(), Item(cbor_new_null()).get()}));
  return map;
}

// Writes entries in the given style. The declared count includes the two unknown keys. "zz" goes
// before the entry at index 1 and "vv" before the last entry, so with 10 entries they land before
// indexes 1 and 9. Values, and the map as a whole, are wrapped in tag 55799 when tagged.
Bytes write_map(const std::vector<Seen>& entries, const Style& s) {
  std::vector<Seen> order = entries;
  if (s.reversed) std::reverse(order.begin(), order.end());
  const size_t extra = s.unknown_keys ? 2 : 0;
  Item map(s.indefinite_map ? cbor_new_indefinite_map() : cbor_new_definite_map(order.size() + extra));
  for (size_t i = 0; i < order.size(); ++i) {
    if (s.unknown_keys && (i == 1 || i == order.size() - 1)) {
      Item k = key(i == 1 ? "zz" : "vv", s);
      EXPECT_TRUE(cbor_map_add(map.get(), {k.get(), unknown_value().get()}));
    }
    Item k = key(order[i].key, s);
    Item v = maybe_tag(order[i].is_uint ? integer(order[i].number, s) : byte_string(order[i].bytes, s), 55799, s);
    EXPECT_TRUE(cbor_map_add(map.get(), {k.get(), v.get()}));
  }
  return serialize(maybe_tag(std::move(map), 55799, s).get());
}

// Built by position, so the bools follow the field order of Style. "everything at once" sets every
// flag except bytes_as_arrays. The first row is the plain form that the tests compare with our
// encoder.
const Style kStyles[] = {
    {"plain"},
    {"wide integers", true},
    {"indefinite map", false, true},
    {"chunked byte strings", false, false, true},
    {"tags everywhere", false, false, false, true},
    {"byte-string keys", false, false, false, false, true},
    {"reversed with unknown keys", false, false, false, false, false, true, true},
    {"byte strings as arrays", false, false, false, false, false, false, false, true},
    {"everything at once", true, true, true, true, true, true, true},
};

// The plain style must reproduce encode_frame byte for byte. Every other style must change the
// bytes, so a pass is not trivial, and decode_frame must still recover the same envelope. The
// array style skips payloads over 1000 bytes, which leaves out the 70000-byte one.
TEST(LibcborInterop, DecodesLibcborEnvelopesInVariedForms) {
  for (const auto& style : kStyles) {
    for (FrameEnvelope e : sample_envelopes()) {
      if (style.bytes_as_arrays && e.pl.size() > 1000) continue;
      Bytes wire = write_map(expected_entries(e), style);
      if (&style == &kStyles[0]) {
        EXPECT_EQ(wire, encode_frame(e));
      } else {
        EXPECT_NE(wire, encode_frame(e)) << style.name;  // the style took effect
      }
      auto got = decode_frame(wire);
      ASSERT_TRUE(got.ok()) << style.name << ": " << got.error().message;
      EXPECT_EQ(*got, e) << style.name;
    }
  }
}

TEST(LibcborInterop, DecodesLibcborControlRequestsInVariedForms) {
  // tid 0x10000 needs a 4-byte head in the plain form. The same request must decode identically
  // under every style.
  const ControlRequest r{8, 4242, 17, 0x10000, 6, pattern(6, 1)};
  const std::vector<Seen> entries = {uint_entry("op", r.op),   uint_entry("rid", r.rid),
                                     uint_entry("sid", r.sid), uint_entry("tid", r.tid),
                                     uint_entry("alen", r.alen), bytes_entry("args", r.args)};
  for (const auto& style : kStyles) {
    auto got = decode_control(write_map(entries, style));
    ASSERT_TRUE(got.ok()) << style.name << ": " << got.error().message;
    EXPECT_EQ(*got, r) << style.name;
  }
}

}  // namespace
}  // namespace quendrel::node
