/*
 * Runs the key schedule. The base key is exported with the epoch as context. It is then
 * HKDF-extracted with an empty salt, and expanded under labels that carry the KID and suite id
 * into a key and a salt. The key is also set up in a cipher context, and the salt plus a counter
 * make a nonce. Steps whose lengths are fixed end the process on failure instead of returning an
 * error.
 */
#include "sframe/key_schedule.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/byte_writer.h"
#include "crypto/crypto.h"
#include "sframe/error.h"

namespace quendrel::sframe {
namespace {

constexpr std::string_view kKeyLabel = "SFrame 1.0 Secret key ";
constexpr std::string_view kSaltLabel = "SFrame 1.0 Secret salt ";

// The info is the label text, then the KID as 8 bytes big-endian, then the suite id as 2 bytes
// big-endian, hence the size label + 10.
Bytes info(std::string_view label, uint64_t kid, uint16_t suite_id) {
  ByteWriter w(label.size() + 10);
  w.bytes(as_bytes(label));
  w.u64be(kid);
  w.u16be(suite_id);
  return w.take();
}

SecretBytes expand(const CipherSuite& suite, const SecretBytes& secret, ByteView info, size_t len) {
  auto out = crypto::hkdf_expand(suite.hash, secret.view(), info, len);
  // The lengths asked for here are far below HKDF's limit.
  if (!out.ok()) fatal("sframe: HKDF-Expand refused a fixed length");
  return std::move(out).value();
}

}  // namespace

Result<SecretBytes> derive_base_key(const GroupExporter& group, ByteView label, uint64_t epoch) {
  ByteWriter context(8);
  context.u64be(epoch);
  // The context is the epoch as 8 bytes big-endian, so each epoch exports a different base key.
  auto secret = group.export_secret(label, context.data(), kBaseKeySize);
  if (!secret.ok()) return mls_export_failed(secret.error());
  // An exporter that returns a length other than the one asked for ends the process rather than
  // returning an error.
  if (secret->size() != kBaseKeySize) fatal("sframe: exporter returned a secret of the wrong length");
  return std::move(secret).value();
}

KidKey derive_key_salt(ByteView base_key, uint64_t kid, const CipherSuite& suite) {
  return expand_key_salt(extract_kid_secret(base_key, suite), kid, suite);
}

SecretBytes extract_kid_secret(ByteView base_key, const CipherSuite& suite) {
  // The extract uses an empty salt and depends only on the base key, so a receiver does it once
  // for all KIDs.
  return crypto::hkdf_extract(suite.hash, {}, base_key);
}

KidKey expand_key_salt(const SecretBytes& secret, uint64_t kid, const CipherSuite& suite) {
  KidKey k;
  // Key and salt come from the same secret; only the label text tells them apart.
  k.key = expand(suite, secret, info(kKeyLabel, kid, suite.id), suite.key_size);
  k.salt = expand(suite, secret, info(kSaltLabel, kid, suite.id), kSaltSize);
  k.suite_id = suite.id;
  return k;
}

crypto::KeyedAead keyed_aead(const KidKey& keys, const CipherSuite& suite) {
  auto aead = crypto::KeyedAead::make(suite.aead, keys.key.view());
  // derive_key_salt makes keys of the suite's size, so only the cipher's
  // set-up in libcrypto can fail.
  if (!aead.ok()) crypto::libcrypto_fatal("sframe: cipher set-up failed for a key of its suite's size");
  return std::move(aead).value();
}

Salt::Salt(ByteView salt) {
  // The size is checked so the fixed copy into b_ and the 8-byte read in nonce() stay in bounds.
  if (salt.size() != kSaltSize) fatal("sframe: salt of the wrong size");
  std::copy(salt.begin(), salt.end(), b_.begin());
}

Nonce frame_nonce(ByteView salt, uint64_t ctr) {
  Nonce n{};
  std::memcpy(n.data(), salt.data(), std::min(salt.size(), kSaltSize));
  // The counter's byte i, counted from the most significant, is XORed into salt byte
  // kSaltSize-8+i. For CTR 1, only the last byte changes, XORed with 0x01.
  for (size_t i = 0; i < 8; ++i) n[kSaltSize - 8 + i] ^= static_cast<uint8_t>(ctr >> (56 - 8 * i));
  return n;
}

}  // namespace quendrel::sframe
