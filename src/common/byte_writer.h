// A growing output buffer. Length prefixes are reserved first and filled in
// once the body is written, so no encoder measures its output twice.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace quendrel {

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16be(uint16_t v) { be(v, 2); }
  void u32be(uint32_t v) { be(v, 4); }
  void u64be(uint64_t v) { be(v, 8); }
  void u16le(uint16_t v) { le(v, 2); }
  void u32le(uint32_t v) { le(v, 4); }
  void u64le(uint64_t v) { le(v, 8); }
  void uint_be(uint64_t v, size_t n) { be(v, n); }
  void bytes(ByteView v) { buf_.insert(buf_.end(), v.begin(), v.end()); }
  void zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }

  // Reserves n bytes for a prefix to be written later with patch_*.
  size_t reserve_prefix(size_t n) {
    size_t at = buf_.size();
    buf_.insert(buf_.end(), n, 0);
    return at;
  }
  void patch_u32le(size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) buf_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void patch_be(size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) buf_[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }

  size_t size() const { return buf_.size(); }
  const Bytes& data() const { return buf_; }
  Bytes& buffer() { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  void be(uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0;) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void le(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  Bytes buf_;
};

}  // namespace quendrel
