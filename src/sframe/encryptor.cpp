#include "sframe/encryptor.h"

#include <array>

#include "crypto/aead_parts.h"
#include "sframe/error.h"
#include "sframe/header.h"

namespace quendrel::sframe {

Result<uint64_t> EncryptorState::draw_counter() {
  std::lock_guard lock(mu_);
  if (exhausted_) return counter_exhausted(kid_);
  uint64_t ctr = counter_;
  if (counter_ < kLimit) {
    ++counter_;
  } else {
    exhausted_ = true;
  }
  return ctr;
}

void EncryptorState::skip_to_for_testing(uint64_t next) {
  std::lock_guard lock(mu_);
  counter_ = next;
}

EncryptorEntry create_encryptor(ByteView base_key, uint64_t epoch, uint32_t sender_id, const CipherSuite& suite) {
  uint64_t kid = make_kid(sender_id, epoch);
  return EncryptorEntry{std::make_shared<EncryptorState>(suite, kid, derive_key_salt(base_key, kid, suite)), kid};
}

Result<EncryptorEntry> new_encryptor(const GroupExporter& group, ByteView label, uint32_t sender_id,
                                     const CipherSuite& suite) {
  uint64_t epoch = group.epoch();
  QTRY_ASSIGN(SecretBytes base_key, derive_base_key(group, label, epoch));
  return create_encryptor(base_key.view(), epoch, sender_id, suite);
}

Result<Bytes> sframe_encrypt(const SFrameEncryptor& enc, ByteView payload, ByteView metadata) {
  EncryptorState& state = *enc.state;
  // A CTR drawn here stays used even if sealing fails below.
  QTRY_ASSIGN(uint64_t ctr, state.draw_counter());

  Bytes out;
  out.reserve(kMaxHeaderSize + payload.size() + kTagSize);
  encode_header(Header{state.kid(), ctr}, out);
  size_t header_size = out.size();
  out.resize(header_size + payload.size() + kTagSize);

  const KidKey& keys = state.keys();
  Nonce nonce = frame_nonce(keys.salt.view(), ctr);
  std::array<ByteView, 2> aad{metadata, ByteView(out).first(header_size)};
  if (!crypto::aead_seal_parts(state.suite().aead, keys.key.view(), nonce, aad, payload,
                               std::span<uint8_t>(out).subspan(header_size))) {
    return encrypt_failed();
  }
  return out;
}

}  // namespace quendrel::sframe
