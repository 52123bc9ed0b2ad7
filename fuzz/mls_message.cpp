// MLSMessage decoding must refuse malformed input without crashing or large
// allocation, and whatever it accepts must encode back to the same bytes
// (the wire form is canonical, which signature checks rely on).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendrel;
  ByteView in(data, size);
  auto msg = mls::tls::deserialize<mls::MLSMessage>(in);
  if (!msg.ok()) return 0;
  Bytes again = mls::tls::serialize(*msg).value();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
