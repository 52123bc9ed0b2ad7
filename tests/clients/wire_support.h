// Helpers for the payload codec tests: readable hex, hand-made CBOR maps and
// hand-made FlatBuffers tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "codec/cbor_writer.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "support/testdata.h"

namespace quendrel::clients::test {

// Hex with spaces allowed between bytes.
inline Bytes hx(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact += c;
  }
  return quendrel::testing::hex(compact);
}

inline Bytes repeat(std::string_view hex_text, size_t n) {
  Bytes one = hx(hex_text);
  Bytes out;
  for (size_t i = 0; i < n; ++i) append(out, one);
  return out;
}

using CborValue = std::variant<uint64_t, Bytes>;
using CborEntries = std::vector<std::pair<std::string, CborValue>>;

// A definite-length map with text keys, in the given order.
inline Bytes cbor_map(const CborEntries& entries) {
  codec::CborWriter w;
  w.map_header(entries.size());
  for (const auto& [key, value] : entries) {
    w.text(key);
    if (const auto* n = std::get_if<uint64_t>(&value)) {
      w.uint(*n);
    } else {
      w.bytes(std::get<Bytes>(value));
    }
  }
  return w.take();
}

inline CborEntries without(CborEntries entries, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) std::erase_if(entries, [&](const auto& e) { return e.first == key; });
  return entries;
}

// A buffer holding one table at offset 4 whose fields are `fields`, followed
// by its vtable (length, table length, then `slots`) and then `tail`.
inline Bytes flat_table(ByteView fields, const std::vector<uint16_t>& slots, ByteView tail = {},
                        std::optional<uint16_t> vtable_len = std::nullopt) {
  ByteWriter w;
  w.u32le(4);
  w.u32le(static_cast<uint32_t>(-static_cast<int32_t>(4 + fields.size())));
  w.bytes(fields);
  w.u16le(vtable_len.value_or(static_cast<uint16_t>(4 + 2 * slots.size())));
  w.u16le(static_cast<uint16_t>(4 + fields.size()));
  for (uint16_t s : slots) w.u16le(s);
  w.bytes(tail);
  return w.take();
}

inline bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace quendrel::clients::test
