// qel_mls_restore_state on arbitrary bytes: it must refuse cleanly or give a
// session on which every call works. Damaged blobs used to show their fault
// only at the next commit, so an accepted blob is put to work: it exports
// and restores again, keys an SFrame session, seals a control frame through
// a node, invites a member and removes one (merging what it made), and
// exports once more. Calls may fail with their error text; none may end the
// process, and each failure must leave the session usable for the next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/bytes.h"
#include "mls_fuzz_input.h"
#include "quendrel.h"

namespace {

using quendrel::Bytes;
using quendrel::fuzzing::take;

// A key package to invite, made once.
struct Fixture {
  Bytes key_package;
  Fixture() {
    const uint8_t id[] = {'j'};
    uint32_t joiner = qel_mls_create(id, 1);
    key_package = take(qel_mls_export_key_package(joiner));
    qel_mls_destroy(joiner);
  }
};

// A restored session must export, and its export must restore at the same
// epoch.
void round_trip(uint32_t h) {
  ByteBuffer blob = qel_mls_export_state(h);
  if (blob.data == nullptr) std::abort();
  uint32_t again = qel_mls_restore_state(blob.data, blob.len);
  if (again == 0) std::abort();
  if (qel_mls_epoch(again) != qel_mls_epoch(h)) std::abort();
  qel_buffer_free(blob);
  qel_mls_destroy(again);
}

void use(uint32_t h, const Fixture& f) {
  uint8_t gid[16];
  if (!qel_mls_group_id(h, gid)) std::abort();

  qel_sframe_session_free(qel_sframe_session_create(h, 0, "media", 5));
  uint32_t node = qel_node_create(1, gid);
  qel_node_bootstrap_creator(node, qel_mls_epoch(h));
  qel_buffer_free(qel_node_send_control(node, h, 1, 9, 0, 1, nullptr, 0));
  qel_node_destroy(node);

  ByteBuffer invited = qel_mls_invite_full(h, f.key_package.data(), f.key_package.size());
  if (invited.data != nullptr) {
    qel_buffer_free(invited);
    if (!qel_mls_finalize_commit(h)) std::abort();
  }
  ByteBuffer removed = qel_mls_remove(h, 1);
  if (removed.data != nullptr) {
    qel_buffer_free(removed);
    if (!qel_mls_finalize_commit(h)) std::abort();
  }
  round_trip(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  uint32_t h = qel_mls_restore_state(data, size);
  if (h == 0) return 0;
  round_trip(h);
  use(h, f);
  qel_mls_destroy(h);
  return 0;
}
