// A small FlatBuffers writer and verifying reader for buffers that hold one
// flat table as their root: unsigned scalars and at most one vector of
// bytes, no file identifier, no size prefix.
//
// A table is described once (its slot kinds and a few layout choices);
// records call build() and TableReader with that description and one
// FieldValue per slot, slot n being value n.
//
// build() lays the buffer out from its end toward its start: the byte
// vector, the vtable, the table's fields (8-byte scalars, then 4-byte
// scalars and the vector's offset, each in slot order), the vtable offset
// and the root offset. Scalars of value 0 are not written.
//
// TableReader::open() verifies only the root (offsets and the vtable's
// extent); every slot is then bounds-checked as it is read, so a reader
// never touches a byte outside the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "codec/proto3_field.h"
#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::codec::flatbuffers {

enum class SlotKind : uint8_t {
  kUint32,
  kUint64,
  kUint8In32,  // an 8-bit value carried in a 4-byte slot; reading keeps the first byte
  kBytes,      // offset to a vector of bytes
};

struct Table {
  // Names the table reader in root verification failures.
  std::string_view reader;
  std::span<const SlotKind> slots;
  // Write the byte vector also when it is empty (else its slot is absent).
  bool write_empty_bytes;
  // End the vtable at the last slot written instead of at the last slot.
  bool trim_vtable;
};

// values[i] belongs to table.slots[i].
Bytes build(const Table& table, std::span<const FieldValue> values);

class TableReader {
 public:
  // Verifies the root. Failures read "In <location>: <reason>". The reader
  // views `buffer` and the description's slot list; both must outlive it.
  static Result<TableReader> open(const Table& table, ByteView buffer);

  // An absent slot reads as 0 or empty. False when the slot's data does not
  // lie inside the buffer; `out` is then unchanged. Byte strings view the
  // buffer.
  bool read(size_t slot, FieldValue& out) const;

 private:
  TableReader(const Table& table, ByteView buffer, uint64_t table_pos, uint64_t vtable_pos,
              uint16_t vtable_len)
      : table_(table),
        buf_(buffer),
        table_pos_(table_pos),
        vtable_pos_(vtable_pos),
        vtable_len_(vtable_len) {}

  Table table_;
  ByteView buf_;
  uint64_t table_pos_;
  uint64_t vtable_pos_;
  uint16_t vtable_len_;
};

}  // namespace quendrel::codec::flatbuffers
