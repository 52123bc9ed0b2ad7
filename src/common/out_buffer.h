// Where an operation writes a result whose size it learns only while it
// works (a media frame's header length depends on its counter). The C
// interface hands out a buffer that becomes the host's, so the bytes are
// written once, in place, and never copied again.
//
//   Bytes frame;
//   BytesOut out(frame);
//   QTRY(sframe_encrypt_into(encryptor, payload, metadata, out));
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace quendrel {

class OutBuffer {
 public:
  virtual ~OutBuffer() = default;
  // Exactly n writable bytes, whose contents are unspecified; called at most
  // once per operation.
  virtual std::span<uint8_t> take(size_t n) = 0;
};

// An OutBuffer that is an owned byte string.
class BytesOut final : public OutBuffer {
 public:
  explicit BytesOut(Bytes& target) : target_(target) {}
  std::span<uint8_t> take(size_t n) override {
    target_.resize(n);
    return target_;
  }

 private:
  Bytes& target_;
};

}  // namespace quendrel
