// Shared by the fuzz targets that feed an MLS session through the C
// functions: owning copies of returned buffers, and the choice between raw
// wire bytes and a mutated genuine message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/bytes.h"
#include "quendrel.h"

namespace quendrel::fuzzing {

// The buffer's bytes; a failed call while building a fixture is a bug.
inline Bytes take(ByteBuffer b) {
  if (b.data == nullptr) std::abort();
  Bytes out(b.data, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

// First byte even: the rest as it came off the wire. Odd: the genuine
// message with the rest XORed over it from the offset in bytes 1..2
// (big-endian), so mutations reach the checks behind decryption.
inline Bytes raw_or_mutated(const uint8_t* data, size_t size, const Bytes& genuine) {
  if (data[0] % 2 == 0) return Bytes(data + 1, data + size);
  Bytes msg = genuine;
  size_t at = size >= 3 ? (size_t(data[1]) << 8 | data[2]) % msg.size() : 0;
  for (size_t i = 3; i < size && at < msg.size(); ++i, ++at) msg[at] ^= data[i];
  return msg;
}

}  // namespace quendrel::fuzzing
