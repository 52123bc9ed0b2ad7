// A stand-in for a member's MLS session in node tests: frame payloads sealed
// with ChaCha20-Poly1305 under a key per (group secret, epoch, stream type),
// nonce = sequence number big-endian then eight zero bytes, no associated
// data. Members built from one group secret at one epoch open each other's
// frames; set_epoch plays the part of merging a commit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "crypto/crypto.h"
#include "node/frame_cipher.h"

namespace quendrel::node::testing {

class TestCipher : public FrameCipher {
 public:
  explicit TestCipher(Bytes group_secret, uint64_t epoch = 0) : secret_(std::move(group_secret)), epoch_(epoch) {}

  void set_epoch(uint64_t epoch) { epoch_ = epoch; }
  uint64_t epoch() const override { return epoch_; }
  // While set, every seal and open fails as a key export would.
  void fail_exports(std::optional<std::string> why) { export_failure_ = std::move(why); }

  Status seal_into(uint8_t stream_type, uint32_t seq, ByteView plaintext, std::span<uint8_t> out) override {
    QTRY_ASSIGN(SecretBytes key, frame_key(stream_type));
    auto sealed = crypto::aead_seal(crypto::Aead::kChaCha20Poly1305, key.view(), nonce(seq), {}, plaintext);
    if (!sealed.ok()) return std::move(sealed).error().wrap("aead: ");
    if (sealed->size() != out.size()) return make_error("aead: output of another size");
    std::copy(sealed->begin(), sealed->end(), out.begin());
    return {};
  }

  Result<Bytes> open(uint8_t stream_type, uint32_t seq, ByteView sealed) override {
    QTRY_ASSIGN(SecretBytes key, frame_key(stream_type));
    auto opened = crypto::aead_open(crypto::Aead::kChaCha20Poly1305, key.view(), nonce(seq), {}, sealed);
    if (!opened.ok()) return std::move(opened).error().wrap("aead: ");
    return opened;
  }

 private:
  Result<SecretBytes> frame_key(uint8_t stream_type) const {
    if (export_failure_) return make_error("testmls: export: " + *export_failure_);
    Bytes info = to_bytes(std::string_view("frame key"));
    for (int shift = 56; shift >= 0; shift -= 8) info.push_back(static_cast<uint8_t>(epoch_ >> shift));
    info.push_back(stream_type);
    return crypto::hmac(crypto::Hash::kSha256, secret_, info);
  }

  static Bytes nonce(uint32_t seq) {
    Bytes n(crypto::kAeadNonceSize, 0);
    for (int i = 0; i < 4; ++i) n[i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    return n;
  }

  Bytes secret_;
  uint64_t epoch_;
  std::optional<std::string> export_failure_;
};

}  // namespace quendrel::node::testing
