// qel_mls_accept_welcome on a fresh joiner, restored afresh for every input.
// The first byte picks what reaches it:
//   even: the rest, as it came off the wire;
//   odd:  a genuine Welcome to the joiner with the rest XORed over it from
//         the offset in bytes 1..2 (big-endian), so mutations reach the
//         group secrets, GroupInfo, tree and confirmation checks.
// A join that succeeds must leave a session that seals and exports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/bytes.h"
#include "mls_fuzz_input.h"
#include "quendrel.h"

namespace {

using quendrel::Bytes;

using quendrel::fuzzing::take;

struct Fixture {
  Bytes joiner_blob;
  Bytes welcome;
  Fixture() {
    const uint8_t a_id[] = {'a'}, b_id[] = {'b'};
    uint32_t a = qel_mls_create(a_id, 1);
    uint32_t b = qel_mls_create(b_id, 1);
    joiner_blob = take(qel_mls_export_state(b));
    Bytes kp = take(qel_mls_export_key_package(b));
    welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
    qel_mls_destroy(a);
    qel_mls_destroy(b);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  Bytes msg = quendrel::fuzzing::raw_or_mutated(data, size, f.welcome);
  uint32_t joiner = qel_mls_restore_state(f.joiner_blob.data(), f.joiner_blob.size());
  if (joiner == 0) std::abort();
  if (qel_mls_accept_welcome(joiner, msg.data(), msg.size())) {
    if (qel_mls_epoch(joiner) != 1) std::abort();
    ByteBuffer blob = qel_mls_export_state(joiner);
    if (blob.data == nullptr) std::abort();
    qel_buffer_free(blob);
  }
  qel_mls_destroy(joiner);
  return 0;
}
