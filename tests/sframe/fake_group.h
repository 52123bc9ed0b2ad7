// A stand-in for an MLS group: members built from the same group secret
// export the same secrets, and an exporter failure can be switched on.
#pragma once

#include <optional>
#include <string>

#include "common/byte_writer.h"
#include "crypto/crypto.h"
#include "sframe/group_exporter.h"

namespace quendrel::sframe::testing {

class FakeGroup : public GroupExporter {
 public:
  explicit FakeGroup(uint64_t epoch, std::string group_secret = "group one")
      : epoch_(epoch), secret_(crypto::hkdf_extract(crypto::Hash::kSha256, {}, as_bytes(group_secret))) {}

  uint64_t epoch() const override { return epoch_; }
  Result<SecretBytes> export_secret(ByteView label, ByteView context, size_t length) const override {
    last_label = to_bytes(label);
    last_context = to_bytes(context);
    last_length = length;
    if (failure) return make_error(*failure);
    ByteWriter info;
    info.u32be(static_cast<uint32_t>(label.size()));
    info.bytes(label);
    info.u64be(epoch_);
    info.bytes(context);
    return crypto::hkdf_expand(crypto::Hash::kSha256, secret_.view(), info.data(), length);
  }

  void set_epoch(uint64_t e) { epoch_ = e; }

  std::optional<std::string> failure;
  mutable Bytes last_label;
  mutable Bytes last_context;
  mutable size_t last_length = 0;

 private:
  uint64_t epoch_;
  SecretBytes secret_;
};

}  // namespace quendrel::sframe::testing
