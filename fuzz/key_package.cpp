// KeyPackage decoding as an inviter meets it: malformed input is refused
// without crashing or large allocation, and an accepted key package encodes
// back to exactly its input (its signature is checked over that encoding).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mls/messages/key_package.h"
#include "mls/tls/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendrel;
  ByteView in(data, size);
  auto kp = mls::tls::deserialize<mls::KeyPackage>(in);
  if (!kp.ok()) return 0;
  Bytes again = mls::tls::serialize(*kp).value();
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  // Signature checks run on whatever decodes; they must not crash either.
  (void)mls::verify_key_package(*kp);
  (void)mls::verify_leaf_node(kp->leaf_node, {}, 0);
  return 0;
}
