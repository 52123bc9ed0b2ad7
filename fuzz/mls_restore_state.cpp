// qel_mls_restore_state on arbitrary bytes: it must refuse cleanly or give a
// session that answers, exports a blob and restores from that blob again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quendrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t h = qel_mls_restore_state(data, size);
  if (h == 0) return 0;
  (void)qel_mls_epoch(h);
  ByteBuffer blob = qel_mls_export_state(h);
  if (blob.data == nullptr) std::abort();
  uint32_t again = qel_mls_restore_state(blob.data, blob.len);
  if (again == 0) std::abort();
  if (qel_mls_epoch(again) != qel_mls_epoch(h)) std::abort();
  qel_buffer_free(blob);
  qel_mls_destroy(again);
  qel_mls_destroy(h);
  return 0;
}
