/*
 * Computes the two transcript hashes that a commit advances, and the confirmation tag that links
 * them. The previous interim hash feeds next_confirmed_transcript_hash. The new confirmed hash and
 * the tag made from it then feed next_interim_transcript_hash, so each commit's hashes depend on
 * the whole chain before it.
 */
#include "mls/schedule/transcript_hash.h"

#include "common/byte_writer.h"
#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

Result<Bytes> next_confirmed_transcript_hash(ByteView interim_before, WireFormat wire_format,
                                             const FramedContent& commit, ByteView signature) {
  ByteWriter w;
  // The interim hash goes in raw, with no length prefix, as a plain prefix of the hashed input
  // rather than a field of the encoded struct.
  w.bytes(interim_before);
  tls::write_enum(w, wire_format);
  encode(w, commit);
  tls::write_opaque(w, signature);
  QTRY_ASSIGN(Bytes input, tls::finish(w));
  return suite_hash(input);
}

Bytes next_interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  ByteWriter w(confirmed.size() + confirmation_tag.size() + 4);
  w.bytes(confirmed);
  tls::write_opaque(w, confirmation_tag);
  return suite_hash(w.data());
}

Bytes make_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  // The tag travels in the clear; only the key is secret.
  return suite_mac(confirmation_key, confirmed_transcript_hash).expose();
}

bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash,
                             ByteView tag) {
  SecretBytes expected = suite_mac(confirmation_key, confirmed_transcript_hash);
  return ct_equal(expected.view(), tag);
}

}  // namespace quendrel::mls
