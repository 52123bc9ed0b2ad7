// decode_control on arbitrary bytes: it must fail cleanly or return a
// request whose length field matches and that round-trips through encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "node/control_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendrel;
  auto decoded = node::decode_control(ByteView(data, size));
  if (!decoded.ok()) return 0;
  if (decoded->alen != decoded->args.size()) std::abort();
  auto again = node::decode_control(node::encode_control(*decoded));
  if (!again.ok() || !(*again == *decoded)) std::abort();
  return 0;
}
