// CBOR encoder. Every item is written in its preferred serialization (the
// shortest head that holds its argument, definite lengths only), straight
// into one growing buffer, so equal records always encode to equal bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"

namespace quendrel::codec {

// The most bytes a head takes: the initial byte and an 8-byte argument.
inline constexpr size_t kMaxCborHead = 9;

// The size of the shortest head that holds arg.
constexpr size_t cbor_head_size(uint64_t arg) {
  return arg < 24 ? 1 : arg <= 0xff ? 2 : arg <= 0xffff ? 3 : arg <= 0xffffffffu ? 5 : 9;
}

// Writes that head at out (cbor_head_size(arg) bytes) and returns its size.
inline size_t write_cbor_head(uint8_t* out, uint8_t major, uint64_t arg) {
  const uint8_t mt = static_cast<uint8_t>(major << 5);
  const size_t n = cbor_head_size(arg);
  if (n == 1) {
    out[0] = static_cast<uint8_t>(mt | arg);
    return 1;
  }
  // Additional information 24, 25, 26 or 27 for 1, 2, 4 or 8 bytes.
  static constexpr uint8_t kInfo[] = {0, 0, 24, 25, 0, 26, 0, 0, 0, 27};
  out[0] = static_cast<uint8_t>(mt | kInfo[n]);
  for (size_t i = 1; i < n; ++i) out[i] = static_cast<uint8_t>(arg >> (8 * (n - 1 - i)));
  return n;
}

class CborWriter {
 public:
  CborWriter() = default;
  explicit CborWriter(size_t reserve) { buf_.reserve(reserve); }

  // A map of n pairs follows: the caller writes 2n items, key before value.
  void map_header(uint64_t n) { head(5, n); }
  // An array of n items follows.
  void array_header(uint64_t n) { head(4, n); }
  void uint(uint64_t v) { head(0, v); }
  // Negative values take major type 1 with argument -1 - v.
  void int64(int64_t v);
  void text(std::string_view s);
  void bytes(ByteView b);
  void boolean(bool v) { buf_.push_back(v ? 0xf5 : 0xf4); }
  void null() { buf_.push_back(0xf6); }

  const Bytes& data() const { return buf_; }
  size_t size() const { return buf_.size(); }
  Bytes take() { return std::move(buf_); }

 private:
  void head(uint8_t major, uint64_t arg);

  Bytes buf_;
};

}  // namespace quendrel::codec
