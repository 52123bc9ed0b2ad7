// The SFrame header: one configuration byte, then the key id and the counter,
// each either inline in the configuration byte (values 0 to 7) or written
// after it big-endian in its shortest length.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::sframe {

struct Header {
  uint64_t kid = 0;
  uint64_t ctr = 0;
};

// At most one configuration byte and two 8-byte fields.
constexpr size_t kMaxHeaderSize = 17;

// Writes the header at the start of out and returns the bytes written.
ByteView encode_header(const Header& h, std::span<uint8_t, kMaxHeaderSize> out);
Bytes encode_header(const Header& h);

struct ParsedHeader {
  Header header;
  ByteView bytes;  // the header exactly as it stands in the frame
  ByteView rest;   // everything after it
};

// Reads the header at the start of frame. A frame too short for what its
// configuration byte announces fails with "buffer with size {} is too small",
// giving the whole frame's length.
Result<ParsedHeader> parse_header(ByteView frame);

}  // namespace quendrel::sframe
