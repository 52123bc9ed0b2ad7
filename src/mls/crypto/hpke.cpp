/*
 * Implements base-mode HPKE for one fixed suite: X25519 key agreement, HKDF-SHA256 and
 * AES-128-GCM. Every HKDF step is labelled, its input prefixed with the version string and a suite
 * id: the KEM's for key derivation and the shared secret, the HPKE one for the key schedule. A
 * sender goes through setup_with, extract_and_expand and key_schedule; setup_base_r reaches the
 * same shared secret from the other side. Both end in a Context whose nonce counter advances on
 * each seal or open, so the two sides must use it in the same order.
 */
#include "mls/crypto/hpke.h"

#include <string_view>

#include "common/byte_writer.h"
#include "crypto/crypto.h"
#include "crypto/x25519_key.h"

namespace quendrel::mls::hpke {

namespace {

constexpr crypto::Hash kKdf = crypto::Hash::kSha256;
constexpr size_t kNh = 32;
constexpr size_t kNk = 16;
constexpr size_t kNn = 12;
constexpr size_t kNsecret = 32;

// "KEM" || kem_id 0x0020, and "HPKE" || kem_id || kdf_id 0x0001 || aead_id 0x0001.
constexpr uint8_t kKemSuiteId[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kHpkeSuiteId[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::string_view kVersion = "HPKE-v1";

SecretBytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  // The labelled input is version, suite id, label, then ikm, with no length fields; it is kept as
  // secret since ikm is a DH output or key seed.
  ByteWriter w(kVersion.size() + suite_id.size() + label.size() + ikm.size());
  w.bytes(as_bytes(kVersion));
  w.bytes(suite_id);
  w.bytes(as_bytes(label));
  w.bytes(ikm);
  SecretBytes labeled_ikm(w.take());
  return crypto::hkdf_extract(kKdf, salt, labeled_ikm.view());
}

SecretBytes labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info,
                           size_t length) {
  ByteWriter w(2 + kVersion.size() + suite_id.size() + label.size() + info.size());
  // Unlike extract, expand leads with the output length as two big-endian bytes; the lengths used
  // here, 12, 16 and 32, fit easily.
  w.u16be(static_cast<uint16_t>(length));
  w.bytes(as_bytes(kVersion));
  w.bytes(suite_id);
  w.bytes(as_bytes(label));
  w.bytes(info);
  // Lengths here are fixed suite sizes, far below HKDF's limit.
  auto out = crypto::hkdf_expand(kKdf, prk, w.data(), length);
  // A failure would mean a wrong suite constant, so the process ends instead of returning an
  // error.
  if (!out.ok()) fatal("hpke: expand length");
  return std::move(out).value();
}

SecretBytes extract_and_expand(ByteView dh, ByteView kem_context) {
  // The raw DH output is extracted first, then 32 bytes are expanded with kem_context as info.
  SecretBytes eae_prk = labeled_extract(kKemSuiteId, {}, "eae_prk", dh);
  return labeled_expand(kKemSuiteId, eae_prk.view(), "shared_secret", kem_context, kNsecret);
}

Context key_schedule(ByteView shared_secret, ByteView info) {
  // Base mode has no PSK: the hash of the empty psk_id never changes.
  static const Bytes psk_id_hash = labeled_extract(kHpkeSuiteId, {}, "psk_id_hash", {}).expose();
  SecretBytes info_hash = labeled_extract(kHpkeSuiteId, {}, "info_hash", info);
  Bytes context;
  // 1 + 2 * 32 = 65 bytes: the mode byte and the two 32-byte hashes.
  context.reserve(1 + 2 * kNh);
  context.push_back(0x00);  // mode_base
  append(context, psk_id_hash);
  append(context, info_hash.view());
  // The shared secret is the salt and the input is empty, since base mode has no PSK.
  SecretBytes secret = labeled_extract(kHpkeSuiteId, shared_secret, "secret", {});
  return Context(labeled_expand(kHpkeSuiteId, secret.view(), "key", context, kNk),
                 labeled_expand(kHpkeSuiteId, secret.view(), "base_nonce", context, kNn));
}

SecretBytes derive_private(ByteView ikm) {
  // A seed becomes a private key through labelled extract and expand, so equal seeds give equal
  // key pairs.
  SecretBytes dkp_prk = labeled_extract(kKemSuiteId, {}, "dkp_prk", ikm);
  return labeled_expand(kKemSuiteId, dkp_prk.view(), "sk", {}, crypto::kX25519KeySize);
}

crypto::X25519Key load(ByteView private_key) {
  auto key = crypto::X25519Key::from_private(private_key);
  // Any 32 bytes are an X25519 private key: only libcrypto itself fails here.
  if (!key.ok()) crypto::libcrypto_fatal("hpke: cannot load a derived X25519 key");
  return std::move(key).value();
}

// Encap with an ephemeral key already loaded: its public half is known, so
// only the key agreement costs a scalar multiplication.
Result<SenderContext> setup_with(const crypto::X25519Key& ephemeral, ByteView recipient_public, ByteView info) {
  QTRY_ASSIGN(SecretBytes dh, ephemeral.dh(recipient_public));
  // enc then the recipient's public key, 64 bytes for X25519; the receiver builds the same bytes
  // from its side.
  Bytes kem_context = concat({ephemeral.public_key(), recipient_public});
  SecretBytes shared = extract_and_expand(dh.view(), kem_context);
  return SenderContext{ephemeral.public_key(), key_schedule(shared.view(), info)};
}

}  // namespace

KeyPair derive_key_pair(ByteView ikm) {
  SecretBytes sk = derive_private(ikm);
  Bytes pk = load(sk.view()).public_key();
  return KeyPair{std::move(sk), std::move(pk)};
}

KeyPair generate_key_pair() {
  SecretBytes ikm = crypto::random_secret(crypto::kX25519KeySize);
  return derive_key_pair(ikm.view());
}

Result<Bytes> public_key_of(ByteView private_key) { return crypto::x25519_public(private_key); }

Bytes Context::next_nonce() {
  // seq is bounded by the number of messages one context ever carries (MLS
  // uses one each), so the 2^96 overflow check of RFC 9180 cannot trigger.
  Bytes nonce(base_nonce_.view().begin(), base_nonce_.view().end());
  // The counter XORs into the nonce's last 8 bytes, big-endian: seq 0x0102 changes byte 10 by 0x01
  // and byte 11 by 0x02; the first 4 bytes stay as in the base nonce.
  for (size_t i = 0; i < 8; ++i) nonce[kNn - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  // The counter advances even when the seal or open that takes this nonce fails.
  ++seq_;
  return nonce;
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  Bytes nonce = next_nonce();
  return crypto::aead_seal(crypto::Aead::kAes128Gcm, key_.view(), nonce, aad, plaintext);
}

Result<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  Bytes nonce = next_nonce();
  return crypto::aead_open(crypto::Aead::kAes128Gcm, key_.view(), nonce, aad, ciphertext);
}

Result<SenderContext> setup_base_s(ByteView recipient_public, ByteView info) {
  SecretBytes ikm = crypto::random_secret(crypto::kX25519KeySize);
  SecretBytes sk = derive_private(ikm.view());
  return setup_with(load(sk.view()), recipient_public, info);
}

Result<SenderContext> setup_base_s(ByteView recipient_public, ByteView info, const KeyPair& ephemeral) {
  // A caller's key that cannot be loaded is returned as an error, unlike load, which ends the
  // process.
  QTRY_ASSIGN(auto key, crypto::X25519Key::from_private(ephemeral.private_key.view()));
  return setup_with(key, recipient_public, info);
}

Result<Context> setup_base_r(ByteView enc, ByteView recipient_private, ByteView info) {
  QTRY_ASSIGN(auto key, crypto::X25519Key::from_private(recipient_private));
  QTRY_ASSIGN(SecretBytes dh, key.dh(enc));
  // Built as the sender's kem_context was: enc first, then this side's public key.
  Bytes kem_context = concat({enc, key.public_key()});
  SecretBytes shared = extract_and_expand(dh.view(), kem_context);
  return key_schedule(shared.view(), info);
}

Result<Sealed> seal_base(ByteView recipient_public, ByteView info, ByteView aad, ByteView plaintext) {
  QTRY_ASSIGN(SenderContext s, setup_base_s(recipient_public, info));
  QTRY_ASSIGN(Bytes ct, s.context.seal(aad, plaintext));
  return Sealed{std::move(s.enc), std::move(ct)};
}

Result<Bytes> open_base(ByteView enc, ByteView recipient_private, ByteView info, ByteView aad,
                        ByteView ciphertext) {
  // A fresh context, so its single open takes the same first nonce as seal_base's single seal.
  QTRY_ASSIGN(Context ctx, setup_base_r(enc, recipient_private, info));
  return ctx.open(aad, ciphertext);
}

}  // namespace quendrel::mls::hpke
