/*
 * Runs the MLS key schedule. The previous init secret is extracted with the commit secret and
 * expanded under "joiner" with the new GroupContext. That joiner secret is extracted with the PSK
 * secret into a member secret. The welcome secret and the epoch secret both come from the member
 * secret, and each named epoch secret is derived from the epoch secret. The file also writes and
 * reads a fixed-size stored form of the epoch secrets that leaves out the encryption secret.
 */
#include "mls/schedule/key_schedule.h"

#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "mls/crypto/labeled.h"
#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

// Extract(joiner_secret, psk_secret), the secret under both the welcome
// secret and the epoch secret.
SecretBytes member_secret(ByteView joiner_secret, ByteView psk_secret) {
  return suite_extract(joiner_secret, psk_secret);
}

EpochSecrets from_member_secret(ByteView member, ByteView group_context) {
  // epoch_secret lives only inside this function; callers receive only what is derived from it.
  SecretBytes epoch_secret = expand_with_label(member, "epoch", group_context, kHashSize);
  ByteView e = epoch_secret.view();
  EpochSecrets s;
  s.sender_data_secret = derive_secret(e, "sender data");
  s.encryption_secret = derive_secret(e, "encryption");
  s.exporter_secret = derive_secret(e, "exporter");
  s.external_secret = derive_secret(e, "external");
  s.confirmation_key = derive_secret(e, "confirm");
  s.membership_key = derive_secret(e, "membership");
  s.resumption_psk = derive_secret(e, "resumption");
  s.epoch_authenticator = derive_secret(e, "authentication");
  s.init_secret = derive_secret(e, "init");
  return s;
}

// The fields the stored form holds, in its order. The encryption secret is
// not among them: it lives only until the epoch's secret tree is made.
template <class S, class F>
void for_each_stored_field(S& s, F&& f) {
  // This order is the stored layout; reordering breaks reading records already written.
  f(s.sender_data_secret);
  f(s.exporter_secret);
  f(s.external_secret);
  f(s.confirmation_key);
  f(s.membership_key);
  f(s.resumption_psk);
  f(s.epoch_authenticator);
  f(s.init_secret);
}
// Must equal the number of f calls above: the encoder sizes its buffer with it and the decoder
// counts fields with it.
constexpr size_t kStoredFields = 8;

}  // namespace

SecretBytes zero_secret() { return SecretBytes(kHashSize); }

SecretBytes derive_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                 ByteView group_context) {
  SecretBytes prk = suite_extract(init_secret, commit_secret);
  return expand_with_label(prk.view(), "joiner", group_context, kHashSize);
}

SecretBytes derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  SecretBytes member = member_secret(joiner_secret, psk_secret);
  return derive_secret(member.view(), "welcome");
}

WelcomeKey derive_welcome_key(ByteView welcome_secret) {
  return {expand_with_label(welcome_secret, "key", {}, kAeadKeySize),
          expand_with_label(welcome_secret, "nonce", {}, kAeadNonceSize)};
}

EpochSecrets derive_epoch_secrets(ByteView joiner_secret, ByteView psk_secret,
                                  ByteView group_context) {
  SecretBytes member = member_secret(joiner_secret, psk_secret);
  return from_member_secret(member.view(), group_context);
}

EpochKeys run_key_schedule(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                           ByteView group_context) {
  EpochKeys k;
  // The member secret is computed once and shared. The result matches derive_welcome_secret plus
  // derive_epoch_secrets on the same joiner secret.
  k.joiner_secret = derive_joiner_secret(init_secret, commit_secret, group_context);
  SecretBytes member = member_secret(k.joiner_secret.view(), psk_secret);
  k.welcome_secret = derive_secret(member.view(), "welcome");
  k.epoch = from_member_secret(member.view(), group_context);
  return k;
}

hpke::KeyPair derive_external_key_pair(ByteView external_secret) {
  return hpke::derive_key_pair(external_secret);
}

Result<SecretBytes> export_secret(const EpochSecrets& epoch, ByteView label, ByteView context,
                                  size_t length) {
  return mls_export(epoch.exporter_secret.view(), label, context, length);
}

Bytes encode_epoch_secrets(const EpochSecrets& secrets) {
  // One length byte plus kHashSize per field; with a 32-byte hash that is 8 * 33 = 264 bytes.
  ByteWriter w(kStoredFields * (1 + kHashSize));
  for_each_stored_field(secrets, [&](const SecretBytes& v) { tls::write_opaque(w, v.view()); });
  return w.take();
}

// Decided by length alone; with a 32-byte hash, such a record is 9 * 33 = 297 bytes against 264.
bool holds_encryption_secret(ByteView encoded) {
  // Such records hold it as their second field, and are one field longer.
  return encoded.size() == (kStoredFields + 1) * (1 + kHashSize);
}

Result<EpochSecrets> decode_epoch_secrets(ByteView encoded) {
  // The encryption secret of an older record is read past and never kept.
  const bool with_encryption_secret = holds_encryption_secret(encoded);
  ByteReader r(encoded);
  std::vector<ByteView> fields;
  // Reads 8 or 9 fields. A field of any other length than kHashSize fails, and expect_end then
  // rejects trailing bytes.
  for (size_t i = 0; i < kStoredFields + (with_encryption_secret ? 1 : 0); ++i) {
    ByteView field;
    QTRY(tls::read_opaque_view(r, field));
    if (field.size() != kHashSize) return tls::bad_vector_length();
    fields.push_back(field);
  }
  QTRY(tls::expect_end(r));
  // Older records keep the encryption secret second, so dropping index 1 leaves the fields in
  // for_each_stored_field order.
  if (with_encryption_secret) fields.erase(fields.begin() + 1);
  EpochSecrets s;
  size_t i = 0;
  // Each view into encoded is copied, and encryption_secret stays default-constructed.
  for_each_stored_field(s, [&](SecretBytes& v) { v = SecretBytes(fields[i++]); });
  return s;
}

}  // namespace quendrel::mls
