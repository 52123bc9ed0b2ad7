#include "codec/flatbuffers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"

namespace quendrel::codec::flatbuffers {
namespace {

// Writes items in front of what it holds. Alignment is tracked as the
// pending count D and mask M: before an item of s bytes with alignment mask
// a, c = (D - s) & M, p = c & a zero bytes go in front, D = c - p and
// M |= a. This fixes every padding byte of the buffer.
class BackWriter {
 public:
  explicit BackWriter(size_t capacity) : buf_(capacity), head_(capacity) {}

  // Pads for an item of `size` bytes; returns the distance from the buffer's
  // end to where the item will start.
  size_t align_for(size_t size, uint32_t align_mask) {
    uint32_t c = (pending_ - static_cast<uint32_t>(size)) & mask_;
    uint32_t pad = c & align_mask;
    prepend_zeros(pad);
    pending_ = c - pad;
    mask_ |= align_mask;
    return used() + size;
  }
  void prepend(ByteView item) {
    make_room(item.size());
    head_ -= item.size();
    std::copy(item.begin(), item.end(), buf_.begin() + static_cast<ptrdiff_t>(head_));
  }
  uint32_t mask() const { return mask_; }
  size_t used() const { return buf_.size() - head_; }
  Bytes finish() && {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
    return std::move(buf_);
  }

 private:
  void prepend_zeros(size_t n) {
    make_room(n);
    head_ -= n;
    std::fill_n(buf_.begin() + static_cast<ptrdiff_t>(head_), n, 0);
  }
  void make_room(size_t n) {
    if (n <= head_) return;
    size_t grow = std::max(n, buf_.size());
    buf_.insert(buf_.begin(), grow, 0);
    head_ += grow;
  }

  Bytes buf_;
  size_t head_;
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

Bytes build(const Table& table, std::span<const FieldValue> values) {
  const size_t nslots = table.slots.size();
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
  const size_t vector_size = vector ? 4 + vector->bytes.size() : 0;
  // Every item plus the most padding the alignment rule can insert.
  BackWriter out(vector_size + vtable_size + fields_size + 8 + 16);

  size_t vector_at = 0;
  if (vector) {
    ByteWriter item(vector_size);
    item.u32le(static_cast<uint32_t>(vector->bytes.size()));
    item.bytes(vector->bytes);
    vector_at = out.align_for(item.size(), 3);
    out.prepend(item.data());
  }

  // Offsets of the written fields from the table's start, in table order.
  std::vector<uint16_t> slot_offset(nslots, 0);
  size_t next = 4;
  for (size_t width : {size_t{8}, size_t{4}}) {
    for (size_t i = 0; i < nslots; ++i) {
      if (slot_width(table.slots[i]) != width || !is_written(table, table.slots[i], values[i])) continue;
      slot_offset[i] = static_cast<uint16_t>(next);
      next += width;
    }
  }

  ByteWriter vt(vtable_size);
  vt.u16le(static_cast<uint16_t>(vtable_size));
  vt.u16le(static_cast<uint16_t>(4 + fields_size));
  for (size_t i = 0; i < vtable_slots; ++i) vt.u16le(slot_offset[i]);
  const size_t vtable_at = out.align_for(vt.size(), 1);
  out.prepend(vt.data());

  const size_t fields_at = out.align_for(fields_size, wide ? 7 : 3);
  ByteWriter fields(fields_size);
  for (size_t width : {size_t{8}, size_t{4}}) {
    for (size_t i = 0; i < nslots; ++i) {
      if (slot_width(table.slots[i]) != width || !is_written(table, table.slots[i], values[i])) continue;
      if (table.slots[i] == SlotKind::kBytes) {
        // Distance from this offset field forward to the vector's length.
        size_t field_at = fields_at - (slot_offset[i] - 4);
        fields.u32le(static_cast<uint32_t>(field_at - vector_at));
      } else if (width == 8) {
        fields.u64le(values[i].integer);
      } else if (table.slots[i] == SlotKind::kUint8In32) {
        fields.u32le(static_cast<uint8_t>(values[i].integer));
      } else {
        fields.u32le(static_cast<uint32_t>(values[i].integer));
      }
    }
  }
  out.prepend(fields.data());

  const size_t table_at = out.align_for(4, 0);
  ByteWriter soffset(4);
  // The vtable lies behind the table, so this is negative.
  soffset.u32le(static_cast<uint32_t>(static_cast<int64_t>(vtable_at) - static_cast<int64_t>(table_at)));
  out.prepend(soffset.data());

  const size_t root_at = out.align_for(4, out.mask() | 3);
  ByteWriter root(4);
  root.u32le(static_cast<uint32_t>(root_at - table_at));
  out.prepend(root.data());
  return std::move(out).finish();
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
