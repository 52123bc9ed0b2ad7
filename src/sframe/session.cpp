#include "sframe/session.h"

#include <array>
#include <optional>

#include "crypto/aead_parts.h"
#include "sframe/error.h"
#include "sframe/header.h"

namespace quendrel::sframe {

Result<SFrameSession> SFrameSession::create(const GroupExporter& group, const CipherSuite& suite, ByteView label) {
  uint64_t epoch = group.epoch();
  QTRY_ASSIGN(SecretBytes base_key, derive_base_key(group, label, epoch));
  return SFrameSession(suite, std::move(base_key), epoch);
}

SFrameSession::SFrameSession(const CipherSuite& suite, SecretBytes base_key, uint64_t epoch)
    : suite_(suite), base_key_(std::move(base_key)), epoch_(epoch) {}

Result<Decrypted> SFrameSession::decrypt(ByteView frame, ByteView metadata) {
  auto parsed = parse_header(frame);
  if (!parsed.ok()) return invalid_header(parsed.error().message);
  const auto [kid, ctr] = parsed->header;

  if (!kid_in_epoch(kid, epoch_)) return unknown_kid(kid);

  auto window = windows_.find(kid);
  if (window != windows_.end() && !window->second.check(ctr)) return replay_detected(kid, ctr);

  ByteView sealed = parsed->rest;
  if (sealed.size() < kTagSize) return decrypt_failed();

  // The KID comes from an unauthenticated header: a key derived for it is
  // kept only once a frame under it has opened, so forged KIDs cost time but
  // never memory.
  std::optional<KidKey> fresh;
  auto cached = keys_.find(kid);
  const KidKey& keys =
      cached != keys_.end() ? cached->second : fresh.emplace(derive_key_salt(base_key_.view(), kid, suite_));

  Bytes plaintext(sealed.size() - kTagSize);
  Nonce nonce = frame_nonce(keys.salt.view(), ctr);
  std::array<ByteView, 2> aad{metadata, parsed->bytes};
  if (!crypto::aead_open_parts(suite_.aead, keys.key.view(), nonce, aad, sealed, plaintext)) return decrypt_failed();

  if (window == windows_.end()) {
    windows_.emplace(kid, ReplayWindow(ctr));
  } else if (!window->second.record(ctr)) {
    return replay_detected(kid, ctr);
  }
  if (fresh) keys_.emplace(kid, std::move(*fresh));
  return Decrypted{std::move(plaintext), kid_sender(kid)};
}

}  // namespace quendrel::sframe
