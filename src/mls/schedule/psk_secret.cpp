#include "mls/schedule/psk_secret.h"

#include "common/byte_writer.h"
#include "mls/crypto/labeled.h"
#include "mls/crypto/suite.h"
#include "mls/schedule/key_schedule.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

Result<SecretBytes> derive_psk_secret(std::span<const PskInput> psks) {
  if (psks.size() > 0xFFFF) return make_error("too many pre-shared keys");
  auto count = static_cast<uint16_t>(psks.size());
  SecretBytes zero = zero_secret();
  SecretBytes secret = zero_secret();
  for (uint16_t i = 0; i < count; ++i) {
    ByteWriter w;
    encode(w, psks[i].id);
    w.u16be(i);
    w.u16be(count);
    // The label is ExpandWithLabel's context, a vector: an id a peer or a
    // restored store made too long for it has no secret.
    QTRY_ASSIGN(Bytes label, tls::finish(w));
    if (label.size() > tls::kMaxVarint) return make_error("PSK label longer than 2^30 - 1 bytes");
    SecretBytes extracted = suite_extract(zero.view(), psks[i].psk.view());
    SecretBytes input = expand_with_label(extracted.view(), "derived psk", label, kHashSize);
    secret = suite_extract(input.view(), secret.view());
  }
  return secret;
}

}  // namespace quendrel::mls
