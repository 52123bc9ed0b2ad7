#include "codec/flatbuffers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/byte_reader.h"

namespace quendrel::codec::flatbuffers {
namespace {

// Writes items in front of what it holds. Alignment is tracked as the
// pending count D and mask M: before an item of s bytes with alignment mask
// a, c = (D - s) & M, p = c & a zero bytes go in front, D = c - p and
// M |= a. This fixes every padding byte of the buffer.
//
// A payload is encoded on every send, so the same steps run twice: once
// measuring (kWrite false: only the sizes and the alignment are followed),
// then writing into a buffer of exactly that size, allocated once. An item
// is put in front piece by piece, its last piece first.
template <bool kWrite>
class BackWriter {
 public:
  // end: one past the last byte of the buffer (unused when measuring).
  explicit BackWriter(uint8_t* end = nullptr) : end_(end) {}

  // Pads for an item of `size` bytes; returns the distance from the buffer's
  // end to where the item will start.
  size_t align_for(size_t size, uint32_t align_mask) {
    uint32_t c = (pending_ - static_cast<uint32_t>(size)) & mask_;
    uint32_t pad = c & align_mask;
    for (uint32_t i = 0; i < pad; ++i) u8(0);
    pending_ = c - pad;
    mask_ |= align_mask;
    return used_ + size;
  }
  void bytes(ByteView b) {
    used_ += b.size();
    if constexpr (kWrite) {
      if (!b.empty()) std::memcpy(end_ - used_, b.data(), b.size());
    }
  }
  void u8(uint8_t v) { le(v, 1); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }

  uint32_t mask() const { return mask_; }
  size_t used() const { return used_; }

 private:
  void le(uint64_t v, size_t n) {
    used_ += n;
    if constexpr (kWrite) {
      for (size_t i = 0; i < n; ++i) end_[static_cast<ptrdiff_t>(i - used_)] = static_cast<uint8_t>(v >> (8 * i));
    }
  }

  uint8_t* end_;
  size_t used_ = 0;
  uint32_t pending_ = 0;
  uint32_t mask_ = 0;
};

size_t slot_width(SlotKind kind) { return kind == SlotKind::kUint64 ? 8 : 4; }

bool is_written(const Table& table, SlotKind kind, const FieldValue& v) {
  if (kind == SlotKind::kBytes) return table.write_empty_bytes || !v.bytes.empty();
  return v.integer != 0;
}

// Reads n (<= 8) little-endian bytes at pos; false when they do not all lie
// in the buffer.
bool read_le(ByteView buf, uint64_t pos, size_t n, uint64_t& out) {
  if (pos > buf.size()) return false;
  ByteReader r(buf.subspan(static_cast<size_t>(pos)));
  ByteView raw;
  if (!r.bytes(n, raw)) return false;
  out = 0;
  for (size_t i = n; i-- > 0;) out = out << 8 | raw[i];
  return true;
}

}  // namespace

namespace {

// The most slots a table has here: the payload records have five to eight.
constexpr size_t kMaxSlots = 16;

// The whole buffer, back to front: the byte vector, the vtable, the table's
// fields (8-byte scalars, then 4-byte scalars and the vector's offset, each
// in slot order), the vtable offset and the root offset.
template <bool kWrite>
void lay_out(BackWriter<kWrite>& out, const Table& table, std::span<const FieldValue> values) {
  const size_t nslots = table.slots.size();
  if (nslots > kMaxSlots) fatal("flatbuffers table with too many slots");
  const FieldValue* vector = nullptr;
  size_t fields_size = 0;
  size_t last_written = 0;  // one past the last slot written
  bool wide = false;
  for (size_t i = 0; i < nslots; ++i) {
    if (!is_written(table, table.slots[i], values[i])) continue;
    if (table.slots[i] == SlotKind::kBytes) {
      vector = &values[i];
    }
    fields_size += slot_width(table.slots[i]);
    wide = wide || table.slots[i] == SlotKind::kUint64;
    last_written = i + 1;
  }
  const size_t vtable_slots = table.trim_vtable ? last_written : nslots;
  const size_t vtable_size = 4 + 2 * vtable_slots;

  size_t vector_at = 0;
  if (vector) {
    vector_at = out.align_for(4 + vector->bytes.size(), 3);
    out.bytes(vector->bytes);
    out.u32(static_cast<uint32_t>(vector->bytes.size()));
  }

  // Offsets of the written fields from the table's start, in table order.
  std::array<uint16_t, kMaxSlots> slot_offset{};
  size_t next = 4;
  for (size_t width : {size_t{8}, size_t{4}}) {
    for (size_t i = 0; i < nslots; ++i) {
      if (slot_width(table.slots[i]) != width || !is_written(table, table.slots[i], values[i])) continue;
      slot_offset[i] = static_cast<uint16_t>(next);
      next += width;
    }
  }

  const size_t vtable_at = out.align_for(vtable_size, 1);
  for (size_t i = vtable_slots; i-- > 0;) out.u16(slot_offset[i]);
  out.u16(static_cast<uint16_t>(4 + fields_size));
  out.u16(static_cast<uint16_t>(vtable_size));

  const size_t fields_at = out.align_for(fields_size, wide ? 7 : 3);
  // In table order, so the last field goes in front first.
  for (size_t width : {size_t{4}, size_t{8}}) {
    for (size_t i = nslots; i-- > 0;) {
      if (slot_width(table.slots[i]) != width || !is_written(table, table.slots[i], values[i])) continue;
      if (table.slots[i] == SlotKind::kBytes) {
        // Distance from this offset field forward to the vector's length.
        size_t field_at = fields_at - (slot_offset[i] - 4);
        out.u32(static_cast<uint32_t>(field_at - vector_at));
      } else if (width == 8) {
        out.u64(values[i].integer);
      } else if (table.slots[i] == SlotKind::kUint8In32) {
        out.u32(static_cast<uint8_t>(values[i].integer));
      } else {
        out.u32(static_cast<uint32_t>(values[i].integer));
      }
    }
  }

  const size_t table_at = out.align_for(4, 0);
  // The vtable lies behind the table, so this is negative.
  out.u32(static_cast<uint32_t>(static_cast<int64_t>(vtable_at) - static_cast<int64_t>(table_at)));

  const size_t root_at = out.align_for(4, out.mask() | 3);
  out.u32(static_cast<uint32_t>(root_at - table_at));
}

}  // namespace

Bytes build(const Table& table, std::span<const FieldValue> values) {
  BackWriter<false> measure;
  lay_out(measure, table, values);
  Bytes buffer(measure.used());
  BackWriter<true> write(buffer.data() + buffer.size());
  lay_out(write, table, values);
  if (write.used() != buffer.size()) fatal("flatbuffers layout measured and written differently");
  return buffer;
}

Result<TableReader> TableReader::open(const Table& table, ByteView buffer) {
  auto fail = [&](std::string_view reason) {
    std::string m = "In ";
    m += table.reader;
    m += " reading the root at byte 0: ";
    m += reason;
    return make_error(std::move(m));
  };
  uint64_t table_pos = 0;
  if (!read_le(buffer, 0, 4, table_pos)) return fail("Invalid offset");
  uint64_t raw_soffset = 0;
  if (!read_le(buffer, table_pos, 4, raw_soffset)) return fail("Invalid offset");
  int64_t vtable_pos =
      static_cast<int64_t>(table_pos) - static_cast<int32_t>(static_cast<uint32_t>(raw_soffset));
  uint64_t vtable_len = 0;
  if (vtable_pos < 0 || !read_le(buffer, static_cast<uint64_t>(vtable_pos), 2, vtable_len)) {
    return fail("Invalid offset");
  }
  if (vtable_len % 2 != 0 || vtable_len < 4) {
    return fail("Invalid vtable length (length = " + std::to_string(vtable_len) + ")");
  }
  if (static_cast<uint64_t>(vtable_pos) + vtable_len > buffer.size()) return fail("Invalid length");
  return TableReader(table, buffer, table_pos, static_cast<uint64_t>(vtable_pos),
                     static_cast<uint16_t>(vtable_len));
}

bool TableReader::read(size_t slot, FieldValue& out) const {
  if (vtable_len_ < 4 + 2 * (slot + 1)) {
    out = FieldValue{};
    return true;
  }
  uint64_t entry = 0;
  // Inside the vtable, which open() has placed inside the buffer.
  read_le(buf_, vtable_pos_ + 4 + 2 * slot, 2, entry);
  if (entry == 0) {
    out = FieldValue{};
    return true;
  }
  const uint64_t pos = table_pos_ + entry;
  uint64_t v = 0;
  switch (table_.slots[slot]) {
    case SlotKind::kUint32:
      if (!read_le(buf_, pos, 4, v)) return false;
      out = FieldValue{v, {}};
      return true;
    case SlotKind::kUint8In32:
      if (!read_le(buf_, pos, 4, v)) return false;
      out = FieldValue{v & 0xFF, {}};
      return true;
    case SlotKind::kUint64:
      if (!read_le(buf_, pos, 8, v)) return false;
      out = FieldValue{v, {}};
      return true;
    case SlotKind::kBytes: {
      uint64_t to_vector = 0;
      uint64_t length = 0;
      if (!read_le(buf_, pos, 4, to_vector)) return false;
      const uint64_t vector_pos = pos + to_vector;
      if (!read_le(buf_, vector_pos, 4, length)) return false;
      if (vector_pos + 4 + length > buf_.size()) return false;
      out = FieldValue{0, buf_.subspan(static_cast<size_t>(vector_pos + 4), static_cast<size_t>(length))};
      return true;
    }
  }
  return false;
}

}  // namespace quendrel::codec::flatbuffers
