/*
 * Converts a Welcome, its per-joiner encrypted entries and the GroupSecrets plaintext to and from
 * wire form. Secret fields are read as views into the input and copied straight into SecretBytes.
 * serialize_group_secrets returns the encoding in SecretBytes because it holds the joiner secret.
 * Both the PSK list and the entry list are capped at kMaxProposalsPerCommit while they are read.
 */
#include "mls/messages/welcome.h"

#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const PathSecret& v) { tls::write_opaque(w, v.path_secret.view()); }

Status decode(ByteReader& r, PathSecret& v) {
  ByteView s;
  // The view points into the reader's input and is copied into SecretBytes at once, so the result
  // does not depend on that buffer.
  QTRY(tls::read_opaque_view(r, s));
  v.path_secret = SecretBytes(s);
  return {};
}

void encode(ByteWriter& w, const GroupSecrets& v) {
  tls::write_opaque(w, v.joiner_secret.view());
  tls::write_optional(w, v.path_secret);
  tls::write_vector_of(w, v.psks, [](ByteWriter& w2, const PreSharedKeyID& p) { encode(w2, p); });
}

Status decode(ByteReader& r, GroupSecrets& v) {
  ByteView joiner;
  QTRY(tls::read_opaque_view(r, joiner));
  v.joiner_secret = SecretBytes(joiner);
  QTRY(tls::read_optional(r, v.path_secret));
  // A list longer than kMaxProposalsPerCommit fails with kTooManyPsks.
  return tls::read_vector_of(
      r, v.psks, [](ByteReader& r2, PreSharedKeyID& p) { return decode(r2, p); }, kMaxProposalsPerCommit,
      kTooManyPsks);
}

Result<SecretBytes> serialize_group_secrets(const GroupSecrets& v) {
  // The encoding carries the joiner secret, so it is handed back as SecretBytes rather than Bytes.
  QTRY_ASSIGN(Bytes encoded, tls::serialize(v));
  return SecretBytes(std::move(encoded));
}

void encode(ByteWriter& w, const EncryptedGroupSecrets& v) {
  tls::write_opaque(w, v.new_member);
  encode(w, v.encrypted_group_secrets);
}

Status decode(ByteReader& r, EncryptedGroupSecrets& v) {
  QTRY(tls::read_opaque(r, v.new_member));
  return decode(r, v.encrypted_group_secrets);
}

void encode(ByteWriter& w, const Welcome& v) {
  w.u16be(v.cipher_suite);
  tls::write_vector_of(w, v.secrets, [](ByteWriter& w2, const EncryptedGroupSecrets& s) { encode(w2, s); });
  tls::write_opaque(w, v.encrypted_group_info);
}

Status decode(ByteReader& r, Welcome& v) {
  QTRY(tls::read_u16(r, v.cipher_suite));
  // At most kMaxProposalsPerCommit entries, one per added member; more fail with
  // kTooManyWelcomeEntries.
  QTRY(tls::read_vector_of(
      r, v.secrets, [](ByteReader& r2, EncryptedGroupSecrets& s) { return decode(r2, s); }, kMaxProposalsPerCommit,
      kTooManyWelcomeEntries));
  return tls::read_opaque(r, v.encrypted_group_info);
}

}  // namespace quendrel::mls
