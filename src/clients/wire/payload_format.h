// The wire form of a payload record. It travels beside the payload (in the
// frame envelope), never inside it.
#pragma once

#include <cstdint>

namespace quendrel::clients {

// Inside the codecs 0 selects CBOR, 1 Protobuf and every other value
// FlatBuffers; the clients reduce values above 2 to CBOR before they get
// here.
enum class PayloadFormat : uint8_t {
  kCbor = 0,
  kProtobuf = 1,
  kFlatBuffers = 2,
};

}  // namespace quendrel::clients
