// qel_node_on_wire on a live node. The first input byte picks how the rest
// reaches the node:
//   even: the bytes are the envelope as it came off the wire;
//   odd:  byte 1 is the stream type (mod 5), bytes 2..5 the sequence number
//         (big-endian), and the rest a plaintext that is sealed under the
//         group's key and framed genuinely, so control requests and payloads
//         of the fuzzer's choosing get past the checks and the seal.
// Every call must end in a JSON array that the node's state survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/crypto.h"
#include "ffi/node_registry.h"
#include "node/envelope.h"
#include "quendrel.h"

namespace {

using namespace quendrel;

const uint8_t kGroup[16] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7,
                            0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
constexpr uint64_t kEpoch = 3;

Bytes nonce_of(uint32_t seq) {
  Bytes n(crypto::kAeadNonceSize, 0);
  for (int i = 0; i < 4; ++i) n[i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  return n;
}

// The frame seal with one fixed key per stream type.
class FixedKeyCipher : public node::FrameCipher {
 public:
  Result<Bytes> seal(uint8_t stream_type, uint32_t seq, ByteView plaintext) override {
    return crypto::aead_seal(crypto::Aead::kChaCha20Poly1305, key(stream_type), nonce_of(seq), {}, plaintext);
  }
  Result<Bytes> open(uint8_t stream_type, uint32_t seq, ByteView sealed) override {
    return crypto::aead_open(crypto::Aead::kChaCha20Poly1305, key(stream_type), nonce_of(seq), {}, sealed);
  }

 private:
  static Bytes key(uint8_t stream_type) { return Bytes(32, static_cast<uint8_t>(0x40 + stream_type)); }
};

uint32_t cipher_handle() {
  static const uint32_t h = ffi::register_frame_cipher(std::make_unique<FixedKeyCipher>());
  return h;
}

Bytes genuine_frame(const uint8_t* data, size_t size) {
  if (size < 6) return {};
  node::FrameEnvelope e;
  e.v = 1;
  e.gid.assign(kGroup, kGroup + 16);
  e.ep = kEpoch;
  e.st = data[1] % 5;
  e.sid = 700 + e.st;
  e.seq = uint32_t{data[2]} << 24 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 | data[5];
  FixedKeyCipher cipher;
  auto sealed = cipher.seal(e.st, e.seq, ByteView(data + 6, size - 6));
  if (!sealed.ok()) return {};
  e.pl = std::move(sealed).value();
  e.psz = static_cast<uint32_t>(e.pl.size());
  return node::encode_frame(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t mls = cipher_handle();
  const uint32_t node = qel_node_create(7, kGroup);
  qel_node_bootstrap_creator(node, kEpoch);
  if (size > 0 && (data[0] & 1) != 0) {
    const Bytes frame = genuine_frame(data, size);
    qel_string_free(qel_node_on_wire(node, mls, frame.data(), frame.size()));
    // The same frame again is refused (a replay, or an epoch the first one
    // moved past), never taken twice.
    char* again = qel_node_on_wire(node, mls, frame.data(), frame.size());
    if (std::strstr(again, "payload_received") != nullptr || std::strstr(again, "\"kind\":\"control\"") != nullptr)
      std::abort();
    qel_string_free(again);
  } else {
    const uint8_t* wire = size > 0 ? data + 1 : data;
    char* json = qel_node_on_wire(node, mls, wire, size > 0 ? size - 1 : 0);
    if (json == nullptr || json[0] != '[' || json[std::strlen(json) - 1] != ']') std::abort();
    qel_string_free(json);
  }
  if (qel_node_state(node) < 0 || qel_node_state(node) > 5) std::abort();
  qel_node_destroy(node);
  return 0;
}
