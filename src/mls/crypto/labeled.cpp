/*
 * Builds the labelled inputs of the MLS key schedule, signatures and references. Each label is
 * written as a varint-length vector holding "MLS 1.0 " followed by the caller's label, and the
 * result feeds HKDF-Expand, Ed25519 or the suite hash. expand_with_label is the base that
 * derive_secret, derive_tree_secret and mls_export all reach. kdf_label and sign_content are the
 * two encoders, and both use write_label. Requests that break the library's own size rules stop
 * the process through fatal, while signing, RefHash and the exporter report oversize input as
 * errors.
 */
#include "mls/crypto/labeled.h"

#include "common/byte_writer.h"
#include "crypto/crypto.h"
#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

void write_label(ByteWriter& w, ByteView label) {
  // The vector length covers the prefix and the label together: for label "key" it is 8 + 3 = 11.
  tls::write_varint(w, kLabelPrefix.size() + label.size());
  w.bytes(as_bytes(kLabelPrefix));
  w.bytes(label);
}

// The KDFLabel structure, which carries the context (possibly a secret such
// as a tree hash); wiped after use.
SecretBytes kdf_label(ByteView label, ByteView context, size_t length) {
  ByteWriter w(2 + 1 + kLabelPrefix.size() + label.size() + 4 + context.size());
  // The cast cannot truncate, because expand_with_label refuses lengths above 65535 before it
  // builds this structure.
  w.u16be(static_cast<uint16_t>(length));
  write_label(w, label);
  tls::write_opaque(w, context);
  return SecretBytes(w.take());
}

}  // namespace

SecretBytes expand_with_label(ByteView secret, ByteView label, ByteView context, size_t length) {
  // KDFLabel carries the length as a uint16, so a larger request cannot be encoded at all and is
  // treated as a broken invariant.
  if (length > 0xFFFF) fatal("ExpandWithLabel: length above 65535");
  if (label.size() > kMaxExportLabel || context.size() > tls::kMaxVarint) {
    fatal("ExpandWithLabel: label or context longer than a vector");
  }
  SecretBytes info = kdf_label(label, context, length);
  // HKDF-SHA256 expands to at most 255 * 32 = 8160 bytes, so a length from 8161 to 65535 passes
  // the check above and fails here.
  auto out = crypto::hkdf_expand(crypto::Hash::kSha256, secret, info.view(), length);
  if (!out.ok()) fatal("ExpandWithLabel: length beyond HKDF-SHA256");
  return std::move(out).value();
}

// Nh is 32 for this suite, so every DeriveSecret output is 32 bytes.
SecretBytes derive_secret(ByteView secret, ByteView label) {
  return expand_with_label(secret, label, {}, kHashSize);
}

SecretBytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                               size_t length) {
  // The generation is the big-endian uint32 context: generation 258 gives the bytes 00 00 01 02.
  uint8_t g[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                  static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return expand_with_label(secret, label, ByteView(g, 4), length);
}

namespace {

// SignContent carries the content as an opaque<V>: content longer than a
// vector can hold has no signature, made or checked.
bool signable(ByteView content) { return content.size() <= tls::kMaxVarint; }

Bytes sign_content(std::string_view label, ByteView content) {
  ByteWriter w(1 + kLabelPrefix.size() + label.size() + 4 + content.size());
  write_label(w, as_bytes(label));
  tls::write_opaque(w, content);
  return w.take();
}

}  // namespace

Result<Bytes> sign_with_label(ByteView private_key, std::string_view label, ByteView content) {
  // Checked before encoding, because a longer content cannot be written as an opaque vector.
  if (!signable(content)) return make_error("signed content longer than 2^30 - 1 bytes");
  return crypto::ed25519_sign(private_key, sign_content(label, content));
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature) {
  // Short-circuits, so oversized content yields false without being encoded or reaching Ed25519.
  return signable(content) && crypto::ed25519_verify(public_key, sign_content(label, content), signature);
}

Result<Bytes> ref_hash(std::string_view label, ByteView value) {
  ByteWriter w(label.size() + value.size() + 8);
  // The label is written as given, without write_label's prefix, because the reference labels
  // already begin with "MLS 1.0 ".
  tls::write_opaque(w, as_bytes(label));
  tls::write_opaque(w, value);
  // An over-long value surfaces here as an error, so only a complete encoding is ever hashed.
  QTRY_ASSIGN(Bytes input, tls::finish(w));
  return suite_hash(input);
}

Result<SecretBytes> mls_export(ByteView exporter_secret, ByteView label, ByteView context,
                               size_t length) {
  if (label.size() > kMaxExportLabel) return make_error("exporter label longer than 1073741815 bytes");
  if (length > kMaxExportLength) return make_error("exporter length above 65535");
  // 255 * 32 = 8160: checked here so the exporter returns an error where expand_with_label would
  // stop the process.
  if (length > 255 * kHashSize) return make_error("exporter length above 8160");
  // Two stages: DeriveSecret on the label, then ExpandWithLabel under "exported" with the hash of
  // the context, so a context of any length becomes a 32-byte vector.
  SecretBytes derived = derive_secret(exporter_secret, label);
  Bytes context_hash = suite_hash(context);
  return expand_with_label(derived.view(), "exported", context_hash, length);
}

}  // namespace quendrel::mls
