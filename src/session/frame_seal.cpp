// Frame keys come from the group's exporter, once per stream type and epoch
// (FrameKeys); a merged commit wipes them, so the next frame's key is the
// new epoch's.
#include <array>
#include <string_view>

#include "crypto/crypto.h"
#include "session/mls_session.h"

namespace quendrel::session {

namespace {

constexpr std::array<std::string_view, 4> kLabels = {"qel/control", "qel/audio", "qel/text", "qel/signal"};

// RFC 8439: at most 2^32 - 1 blocks of 64 bytes under one nonce.
constexpr uint64_t kMaxChaChaBytes = (uint64_t{1} << 38) - 64;

std::array<uint8_t, crypto::kAeadNonceSize> frame_nonce(uint32_t seq) {
  std::array<uint8_t, crypto::kAeadNonceSize> n{};
  n[0] = static_cast<uint8_t>(seq >> 24);
  n[1] = static_cast<uint8_t>(seq >> 16);
  n[2] = static_cast<uint8_t>(seq >> 8);
  n[3] = static_cast<uint8_t>(seq);
  return n;
}

}  // namespace

Result<SecretBytes> MlsSession::export_secret(uint8_t key_kind) const {
  // No caller passes another kind (receivers refuse unknown stream types
  // first); refusing keeps a stray kind from sharing another kind's key.
  if (key_kind >= kLabels.size()) {
    return fail(MlsSessionError::message("export: unknown key kind " + std::to_string(key_kind)));
  }
  auto key = group_.export_secret(as_bytes(kLabels[key_kind]), {}, kFrameKeySize);
  if (!key.ok()) return fail(step_error("export: ", key.error()));
  if (key->size() != kFrameKeySize) fatal("exporter returned a key of the wrong length");
  return key;
}

Result<SecretBytes> MlsSession::export_raw(ByteView label, ByteView context, size_t length) const {
  auto out = group_.export_secret(label, context, length);
  if (!out.ok()) return fail(step_error("export_raw: ", out.error()));
  if (out->size() != length) fatal("exporter returned a secret of the wrong length");
  return out;
}

Result<Bytes> MlsSession::seal(uint8_t stream_type, uint32_t seq, ByteView plaintext) {
  // The key and the length are checked before the output is allocated.
  QTRY_ASSIGN(crypto::KeyedAead * key, sealing_key(stream_type, plaintext.size()));
  Bytes sealed(plaintext.size() + crypto::kAeadTagSize);
  if (!key->seal(frame_nonce(seq), {}, plaintext, sealed)) return fail(MlsSessionError::aead());
  return sealed;
}

Status MlsSession::seal_into(uint8_t stream_type, uint32_t seq, ByteView plaintext, std::span<uint8_t> out) {
  QTRY_ASSIGN(crypto::KeyedAead * key, sealing_key(stream_type, plaintext.size()));
  if (!key->seal(frame_nonce(seq), {}, plaintext, out)) return fail(MlsSessionError::aead());
  return {};
}

Result<crypto::KeyedAead*> MlsSession::sealing_key(uint8_t stream_type, size_t plaintext_size) {
  QTRY_ASSIGN(crypto::KeyedAead * key,
              frame_keys_.get(stream_type, group_.epoch(), [&] { return export_secret(stream_type); }));
  if (plaintext_size >= kMaxChaChaBytes) return fail(MlsSessionError::aead());
  return key;
}

Result<Bytes> MlsSession::open(uint8_t stream_type, uint32_t seq, ByteView sealed) {
  Bytes plain;
  QTRY(open_into(stream_type, seq, sealed, plain));
  return plain;
}

Status MlsSession::open_into(uint8_t stream_type, uint32_t seq, ByteView sealed, Bytes& out) {
  // The key comes first: a payload whose key cannot be derived is an export
  // failure, whatever the payload looks like.
  QTRY_ASSIGN(crypto::KeyedAead * key,
              frame_keys_.get(stream_type, group_.epoch(), [&] { return export_secret(stream_type); }));
  if (sealed.size() < crypto::kAeadTagSize) return fail(MlsSessionError::aead());
  if (sealed.size() - crypto::kAeadTagSize >= kMaxChaChaBytes) return fail(MlsSessionError::aead());
  out.resize(sealed.size() - crypto::kAeadTagSize);
  if (!key->open(frame_nonce(seq), {}, sealed, out)) return fail(MlsSessionError::aead());
  return {};
}

}  // namespace quendrel::session
