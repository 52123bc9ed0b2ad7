// A growing output buffer. Length prefixes are reserved first and filled in
// once the body is written, so no encoder measures its output twice. Every
// storage it leaves behind (outgrown, or not taken) is wiped first, so an
// encoder of secret records leaves no copies in freed memory.
//
// An encoder asked for what its format cannot hold (a length beyond its
// prefix) marks the writer failed instead of ending the process, as
// BoringSSL's CBB does. The mark is sticky: what the writer holds is then
// meaningless, and the step that takes it checks failed() and fails.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace quendrel {

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }
  ByteWriter(ByteWriter&& o) noexcept = default;
  ByteWriter& operator=(ByteWriter&& o) noexcept {
    if (this != &o) {
      wipe_buffer();
      buf_ = std::move(o.buf_);
      failed_ = o.failed_;
    }
    return *this;
  }
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  // What was written may be secret: a buffer not taken is wiped.
  ~ByteWriter() { wipe_buffer(); }

  void u8(uint8_t v) {
    room(1);
    buf_.push_back(v);
  }
  void u16be(uint16_t v) { be(v, 2); }
  void u32be(uint32_t v) { be(v, 4); }
  void u64be(uint64_t v) { be(v, 8); }
  void u16le(uint16_t v) { le(v, 2); }
  void u32le(uint32_t v) { le(v, 4); }
  void u64le(uint64_t v) { le(v, 8); }
  void uint_be(uint64_t v, size_t n) { be(v, n); }
  void bytes(ByteView v) {
    room(v.size());
    buf_.insert(buf_.end(), v.begin(), v.end());
  }
  void zeros(size_t n) {
    room(n);
    buf_.insert(buf_.end(), n, 0);
  }

  // Reserves n bytes for a prefix to be written later with patch_*.
  size_t reserve_prefix(size_t n) {
    size_t at = buf_.size();
    zeros(n);
    return at;
  }
  // Makes n zero bytes at `at`, moving what follows (a length prefix that
  // turned out longer than reserved).
  void insert_zeros(size_t at, size_t n) {
    room(n);
    buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(at), n, 0);
  }
  void patch_u32le(size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) buf_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void patch_be(size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) buf_[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  }

  void fail() { failed_ = true; }
  bool failed() const { return failed_; }

  size_t size() const { return buf_.size(); }
  const Bytes& data() const { return buf_; }
  // For patching bytes already written; growing it directly would leave
  // the old storage unwiped.
  std::span<uint8_t> written() { return std::span<uint8_t>(buf_); }
  Bytes take() { return std::move(buf_); }

 private:
  // Grows into a new buffer and wipes the old one before it is freed, as a
  // vector growing by itself would not: the bytes may be key material.
  void room(size_t n) {
    if (buf_.capacity() - buf_.size() >= n) return;
    Bytes bigger;
    bigger.reserve(std::max({buf_.capacity() * 2, buf_.size() + n, size_t{64}}));
    bigger.assign(buf_.begin(), buf_.end());
    wipe_buffer();
    buf_.swap(bigger);
  }
  void wipe_buffer() noexcept {
    if (!buf_.empty()) secure_wipe(buf_.data(), buf_.size());
  }
  void be(uint64_t v, size_t n) {
    room(n);
    for (size_t i = n; i-- > 0;) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void le(uint64_t v, size_t n) {
    room(n);
    for (size_t i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  Bytes buf_;
  bool failed_ = false;
};

}  // namespace quendrel
