#include "sframe/session.h"

#include <algorithm>
#include <array>

#include "sframe/error.h"
#include "sframe/header.h"

namespace quendrel::sframe {

Result<SFrameSession> SFrameSession::create(const GroupExporter& group, const CipherSuite& suite, ByteView label) {
  uint64_t epoch = group.epoch();
  QTRY_ASSIGN(SecretBytes base_key, derive_base_key(group, label, epoch));
  return SFrameSession(suite, std::move(base_key), epoch);
}

SFrameSession::SFrameSession(const CipherSuite& suite, SecretBytes base_key, uint64_t epoch, size_t max_kids)
    : suite_(suite), base_key_(std::move(base_key)), epoch_(epoch), max_kids_(std::min(max_kids, kMaxKids)) {}

Result<uint32_t> SFrameSession::decrypt_into(ByteView frame, ByteView metadata, OutBuffer& out) {
  auto parsed = parse_header(frame);
  if (!parsed.ok()) return invalid_header(parsed.error().message);
  const auto [kid, ctr] = parsed->header;

  if (!kid_in_epoch(kid, epoch_)) return unknown_kid(kid);

  KidState* known = find_kid(kid);
  if (known != nullptr && !known->window.check(ctr)) return replay_detected(kid, ctr);
  if (known == nullptr && kids_.size() >= max_kids_) return unknown_kid(kid);

  ByteView sealed = parsed->rest;
  if (sealed.size() < kTagSize) return decrypt_failed();

  if (known != nullptr) {
    QTRY_ASSIGN(std::span<uint8_t> plaintext, open_frame(*known, ctr, parsed->bytes, sealed, metadata, out));
    if (!known->window.record(ctr)) {
      secure_wipe(plaintext.data(), plaintext.size());
      return replay_detected(kid, ctr);
    }
    last_ = known;
  } else {
    // The KID comes from an unauthenticated header: a key derived for it is
    // kept only once a frame under it has opened, so forged KIDs cost time
    // but never memory.
    KidState fresh = new_kid(kid, ctr);
    QTRY(open_frame(fresh, ctr, parsed->bytes, sealed, metadata, out));
    last_ = &kids_.emplace(kid, std::move(fresh)).first->second;
  }
  last_kid_ = kid;
  return kid_sender(kid);
}

Result<std::span<uint8_t>> SFrameSession::open_frame(KidState& state, uint64_t ctr, ByteView header, ByteView sealed,
                                                     ByteView metadata, OutBuffer& out) {
  std::span<uint8_t> plaintext = out.take(sealed.size() - kTagSize);
  const std::array<ByteView, 2> aad{metadata, header};
  if (!state.aead.open(state.salt.nonce(ctr), aad, sealed, plaintext)) return decrypt_failed();
  return plaintext;
}

SFrameSession::KidState* SFrameSession::find_kid(uint64_t kid) {
  if (last_ != nullptr && kid == last_kid_) return last_;
  auto it = kids_.find(kid);
  return it == kids_.end() ? nullptr : &it->second;
}

SFrameSession::KidState SFrameSession::new_kid(uint64_t kid, uint64_t first_ctr) const {
  KidKey keys = derive_key_salt(base_key_.view(), kid, suite_);
  crypto::KeyedAead aead = keyed_aead(keys, suite_);
  return KidState{Salt(keys.salt.view()), std::move(aead), ReplayWindow(first_ctr)};
}

Result<Decrypted> SFrameSession::decrypt(ByteView frame, ByteView metadata) {
  Decrypted d;
  BytesOut out(d.plaintext);
  QTRY_ASSIGN(d.sender_id, decrypt_into(frame, metadata, out));
  return d;
}

}  // namespace quendrel::sframe
