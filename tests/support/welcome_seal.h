// The last step of forging a Welcome, shared by the tests that forge them
// and the memory benchmark: a signed GroupInfo sealed under the welcome key
// of its group secrets' joiner secret, and those secrets sealed to the
// joiner's key package, as a member who made the group would send them.
#pragma once

#include <cstdint>
#include <utility>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto/encrypt_with_label.h"
#include "mls/crypto/suite.h"
#include "mls/messages/group_info.h"
#include "mls/messages/key_package.h"
#include "mls/messages/mls_message.h"
#include "mls/messages/welcome.h"
#include "mls/schedule/key_schedule.h"
#include "mls/tls/codec.h"

namespace quendrel::testing {

// An MLSMessage of the given version. `psk_secret` is the one the welcome
// key is derived with, whatever PSKs `secrets` names.
inline Result<Bytes> seal_welcome(const mls::KeyPackage& joiner, const mls::GroupInfo& signed_info,
                                  const mls::GroupSecrets& secrets, ByteView psk_secret,
                                  uint16_t version = mls::kProtocolVersion) {
  using namespace quendrel::mls;
  WelcomeKey wk = derive_welcome_key(derive_welcome_secret(secrets.joiner_secret.view(), psk_secret).view());
  Welcome w;
  w.cipher_suite = kCipherSuite;
  QTRY_ASSIGN(w.encrypted_group_info, suite_aead_seal(wk.key.view(), wk.nonce.view(), {}, tls::serialize(signed_info).value()));
  QTRY_ASSIGN(hpke::Sealed sealed, encrypt_with_label(joiner.init_key, "Welcome", w.encrypted_group_info,
                                                      serialize_group_secrets(secrets).value().view()));
  w.secrets.push_back(
      EncryptedGroupSecrets{key_package_ref(joiner).value(), HPKECiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)}});
  MLSMessage m;
  m.version = version;
  m.message = std::move(w);
  return tls::serialize(m).value();
}

}  // namespace quendrel::testing
