// What media encryption needs from an MLS group: its current epoch and its
// exporter. The group session implements this; nothing here knows handles.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::sframe {

class GroupExporter {
 public:
  virtual ~GroupExporter() = default;
  virtual uint64_t epoch() const = 0;
  // MLS-Exporter(label, context, length) over the current epoch. A failure
  // carries the group error's whole display text.
  virtual Result<SecretBytes> export_secret(ByteView label, ByteView context, size_t length) const = 0;
};

}  // namespace quendrel::sframe
