// qel_mls_process_message on a member of a two-member group, restored afresh
// for every input so each one meets the same state. The first byte picks
// what reaches the member:
//   even: the rest, as it came off the wire;
//   odd:  a genuine commit of the other member with the rest XORed over it
//         from the offset in bytes 1..2 (big-endian), so mutations reach the
//         decryption, signature and commit checks.
// A held commit must then merge or clear without failing.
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
  Bytes member_blob;
  Bytes commit;
  Fixture() {
    const uint8_t a_id[] = {'a'}, b_id[] = {'b'}, c_id[] = {'c'};
    uint32_t a = qel_mls_create(a_id, 1);
    uint32_t b = qel_mls_create(b_id, 1);
    uint32_t c = qel_mls_create(c_id, 1);
    Bytes kp_b = take(qel_mls_export_key_package(b));
    Bytes welcome = take(qel_mls_invite(a, kp_b.data(), kp_b.size()));
    if (!qel_mls_accept_welcome(b, welcome.data(), welcome.size())) std::abort();
    member_blob = take(qel_mls_export_state(b));
    Bytes kp_c = take(qel_mls_export_key_package(c));
    Bytes full = take(qel_mls_invite_full(a, kp_c.data(), kp_c.size()));
    uint32_t n = uint32_t(full[0]) | uint32_t(full[1]) << 8 | uint32_t(full[2]) << 16 | uint32_t(full[3]) << 24;
    commit.assign(full.begin() + 4, full.begin() + 4 + n);
    qel_mls_destroy(a);
    qel_mls_destroy(b);
    qel_mls_destroy(c);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  Bytes msg = quendrel::fuzzing::raw_or_mutated(data, size, f.commit);
  uint32_t member = qel_mls_restore_state(f.member_blob.data(), f.member_blob.size());
  if (member == 0) std::abort();
  int32_t kind = qel_mls_process_message(member, msg.data(), msg.size());
  if (kind < 0 || kind > 4) std::abort();
  if (kind == 1) {
    if (data[size - 1] % 2 == 0) {
      if (!qel_mls_finalize_commit(member)) std::abort();
      if (qel_mls_epoch(member) != 2) std::abort();
    } else if (!qel_mls_clear_pending_commit(member)) {
      std::abort();
    }
  }
  qel_mls_destroy(member);
  return 0;
}
