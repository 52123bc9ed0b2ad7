// A forward-only view over input bytes. Every read checks bounds once, here,
// and moves the position only when it succeeds, so decoders are straight
// chains of reads with no index arithmetic of their own.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace quendrel {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }
  size_t position() const { return pos_; }
  ByteView rest() const { return data_.subspan(pos_); }
  ByteView consumed() const { return data_.first(pos_); }

  bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  bool peek_u8(uint8_t& out) const {
    if (remaining() < 1) return false;
    out = data_[pos_];
    return true;
  }
  bool u16be(uint16_t& out) { return be(out, 2); }
  bool u32be(uint32_t& out) { return be(out, 4); }
  bool u64be(uint64_t& out) { return be(out, 8); }
  bool u16le(uint16_t& out) { return le(out, 2); }
  bool u32le(uint32_t& out) { return le(out, 4); }
  bool u64le(uint64_t& out) { return le(out, 8); }
  // Big-endian unsigned integer of n bytes (n <= 8).
  bool uint_be(uint64_t& out, size_t n) { return be(out, n); }

  bool bytes(size_t n, ByteView& out) {
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool copy(size_t n, Bytes& out) {
    ByteView v;
    if (!bytes(n, v)) return false;
    out.assign(v.begin(), v.end());
    return true;
  }
  // A reader over the next n bytes; this reader moves past them.
  bool sub(size_t n, ByteReader& out) {
    ByteView v;
    if (!bytes(n, v)) return false;
    out = ByteReader(v);
    return true;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T>
  bool be(T& out, size_t n) {
    if (remaining() < n) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | data_[pos_ + i];
    out = static_cast<T>(v);
    pos_ += n;
    return true;
  }
  template <class T>
  bool le(T& out, size_t n) {
    if (remaining() < n) return false;
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) v = v << 8 | data_[pos_ + i];
    out = static_cast<T>(v);
    pos_ += n;
    return true;
  }

  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace quendrel
