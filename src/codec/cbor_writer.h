// CBOR encoder. Every item is written in its preferred serialization (the
// shortest head that holds its argument, definite lengths only), straight
// into one growing buffer, so equal records always encode to equal bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"

namespace quendrel::codec {

class CborWriter {
 public:
  CborWriter() = default;
  explicit CborWriter(size_t reserve) { buf_.reserve(reserve); }
  // Writes after the bytes already in start.
  explicit CborWriter(Bytes&& start) : buf_(std::move(start)) {}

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
