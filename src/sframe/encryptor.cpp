/*
 * Builds the sending side of SFrame: a KID is made from the sender id and epoch, its key and salt
 * come from the group's exporter, and they are held in an EncryptorState that every handle of the
 * pair shares. Each frame draws the next counter under the state's mutex, writes the header at the
 * front of the output, and seals the payload right after it. The AAD is the metadata followed by
 * that header. new_encryptor reads the group's current epoch; new_encryptor_in refuses if the
 * group has moved on from the session's epoch. sframe_encrypt is sframe_encrypt_into over a fresh
 * byte string.
 */
#include "sframe/encryptor.h"

#include <algorithm>
#include <array>

#include "sframe/error.h"
#include "sframe/header.h"

namespace quendrel::sframe {

// Caller holds mu_. The counter stops at kLimit instead of wrapping, so CTR 0 and its nonce never
// come back. From counter_ = kLimit-1, the calls return kLimit-1, then kLimit (setting
// exhausted_), then nothing.
std::optional<uint64_t> EncryptorState::draw_counter() {
  if (exhausted_) return std::nullopt;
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
  // For example, sender 5 in epoch 3 gives KID 0x50003.
  uint64_t kid = make_kid(sender_id, epoch);
  // The state starts at counter 0, and the entry carries a copy of the KID for the index.
  return EncryptorEntry{std::make_shared<EncryptorState>(suite, kid, derive_key_salt(base_key, kid, suite)), kid};
}

Result<EncryptorEntry> new_encryptor(const GroupExporter& group, ByteView label, uint32_t sender_id,
                                     const CipherSuite& suite) {
  return new_encryptor_in(group, group.epoch(), label, sender_id, suite);
}

Result<EncryptorEntry> new_encryptor_in(const GroupExporter& group, uint64_t session_epoch, ByteView label,
                                        uint32_t sender_id, const CipherSuite& suite) {
  const uint64_t epoch = group.epoch();
  // The epoch is read once, so the check and the key derivation below use the same value.
  if (epoch != session_epoch) return epoch_mismatch(epoch, session_epoch);
  QTRY_ASSIGN(SecretBytes base_key, derive_base_key(group, label, epoch));
  return create_encryptor(base_key.view(), epoch, sender_id, suite);
}

Status EncryptorState::seal_frame(ByteView payload, ByteView metadata, OutBuffer& out) {
  std::lock_guard lock(mu_);
  // Drawn under the lock, so two handles of one pair never get the same CTR.
  const std::optional<uint64_t> drawn = draw_counter();
  if (!drawn) return counter_exhausted(kid_);
  const uint64_t ctr = *drawn;

  // The header is written in place, ahead of the ciphertext. A frame always
  // has room for the longest header: the tag alone follows a header byte.
  static_assert(1 + kTagSize >= kMaxHeaderSize);
  const Header h{kid_, ctr};
  // For KID 0x50003 and CTR 0, the header is 1 + 3 + 0 = 4 bytes. Only those 4 bytes of the
  // 17-byte window are written, and the ciphertext starts right after them.
  std::span<uint8_t> frame = out.take(encoded_header_size(h) + payload.size() + kTagSize);
  const ByteView header = encode_header(h, frame.first<kMaxHeaderSize>());

  Nonce nonce = salt_.nonce(ctr);
  // The receiver must build its AAD in this same order, metadata then header, or the tag check
  // fails.
  std::array<ByteView, 2> aad{metadata, header};
  // Ciphertext and tag fill the rest of the frame, which is exactly payload size plus kTagSize.
  if (!aead_.seal(nonce, aad, payload, frame.subspan(header.size()))) return encrypt_failed();
  return {};
}

Status sframe_encrypt_into(const SFrameEncryptor& enc, ByteView payload, ByteView metadata, OutBuffer& out) {
  return enc.state->seal_frame(payload, metadata, out);
}

Result<Bytes> sframe_encrypt(const SFrameEncryptor& enc, ByteView payload, ByteView metadata) {
  Bytes frame;
  BytesOut out(frame);
  // On failure the partly written frame is dropped along with the error.
  QTRY(sframe_encrypt_into(enc, payload, metadata, out));
  return frame;
}

}  // namespace quendrel::sframe
