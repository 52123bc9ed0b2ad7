// decode_frame on arbitrary bytes: it must fail cleanly or return an
// envelope that encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendrel;
  auto decoded = node::decode_frame(ByteView(data, size));
  if (!decoded.ok()) {
    if (decoded.error().message.rfind("CBOR decode: ", 0) != 0) std::abort();
    return 0;
  }
  auto again = node::decode_frame(node::encode_frame(*decoded));
  if (!again.ok() || !(*again == *decoded)) std::abort();
  return 0;
}
