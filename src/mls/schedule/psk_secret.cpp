#include "mls/schedule/psk_secret.h"

#include "common/byte_writer.h"
#include "mls/crypto/labeled.h"
#include "mls/crypto/suite.h"
#include "mls/schedule/key_schedule.h"

namespace quendrel::mls {

Result<SecretBytes> derive_psk_secret(std::span<const PskInput> psks) {
  if (psks.size() > 0xFFFF) return make_error("too many pre-shared keys");
  auto count = static_cast<uint16_t>(psks.size());
  SecretBytes zero = zero_secret();
  SecretBytes secret = zero_secret();
  for (uint16_t i = 0; i < count; ++i) {
    ByteWriter label;
    encode(label, psks[i].id);
    label.u16be(i);
    label.u16be(count);
    SecretBytes extracted = suite_extract(zero.view(), psks[i].psk.view());
    SecretBytes input = expand_with_label(extracted.view(), "derived psk", label.data(), kHashSize);
    secret = suite_extract(input.view(), secret.view());
  }
  return secret;
}

}  // namespace quendrel::mls
