#include "sframe/session.h"

#include <algorithm>
#include <array>
#include <optional>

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

  auto known = kids_.find(kid);
  if (known != kids_.end() && !known->second.window.check(ctr)) return replay_detected(kid, ctr);
  if (known == kids_.end() && kids_.size() >= max_kids_) return unknown_kid(kid);

  ByteView sealed = parsed->rest;
  if (sealed.size() < kTagSize) return decrypt_failed();

  // The KID comes from an unauthenticated header: a key derived for it is
  // kept only once a frame under it has opened, so forged KIDs cost time but
  // never memory.
  std::optional<KidState> fresh;
  KidState& state = known != kids_.end() ? known->second : fresh.emplace(new_kid(kid, ctr));

  std::span<uint8_t> plaintext = out.take(sealed.size() - kTagSize);
  Nonce nonce = frame_nonce(state.salt.view(), ctr);
  std::array<ByteView, 2> aad{metadata, parsed->bytes};
  if (!state.aead.open(nonce, aad, sealed, plaintext)) return decrypt_failed();

  if (fresh) {
    kids_.emplace(kid, std::move(*fresh));
  } else if (!state.window.record(ctr)) {
    secure_wipe(plaintext.data(), plaintext.size());
    return replay_detected(kid, ctr);
  }
  return kid_sender(kid);
}

SFrameSession::KidState SFrameSession::new_kid(uint64_t kid, uint64_t first_ctr) const {
  KidKey keys = derive_key_salt(base_key_.view(), kid, suite_);
  crypto::KeyedAead aead = keyed_aead(keys, suite_);
  return KidState{std::move(keys.salt), std::move(aead), ReplayWindow(first_ctr)};
}

Result<Decrypted> SFrameSession::decrypt(ByteView frame, ByteView metadata) {
  Decrypted d;
  BytesOut out(d.plaintext);
  QTRY_ASSIGN(d.sender_id, decrypt_into(frame, metadata, out));
  return d;
}

}  // namespace quendrel::sframe
