// What the node needs from its member's MLS session: sealing and opening of
// frame payloads under the key the group exports for a stream type in its
// current epoch, with the frame's sequence number as nonce. The session
// implements it; the node never sees keys or handles, and reads the group's
// epoch only to keep its own numbering from repeating a nonce.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::node {

class FrameCipher {
 public:
  // A sealed payload is its plaintext and a 16-byte tag.
  static constexpr size_t kSealOverhead = 16;

  virtual ~FrameCipher() = default;

  // The epoch of the group whose keys seal and open now (the MLS epoch,
  // which the host keeps in step with the node's own).
  virtual uint64_t epoch() const = 0;

  // Seals into out, which holds exactly plaintext.size() + kSealOverhead
  // bytes: the ciphertext, then the 16-byte tag. A frame is written around
  // its payload's place and the payload sealed straight into it. A failure's
  // text is the group error's whole display, which the node wraps ("mls: {}").
  virtual Status seal_into(uint8_t stream_type, uint32_t seq, ByteView plaintext, std::span<uint8_t> out) = 0;
  // The same into a new byte string.
  Result<Bytes> seal(uint8_t stream_type, uint32_t seq, ByteView plaintext) {
    Bytes sealed(plaintext.size() + kSealOverhead);
    QTRY(seal_into(stream_type, seq, plaintext, sealed));
    return sealed;
  }
  // The plaintext of a sealed payload; failures as for seal (the receiving
  // node wraps them as "aead open: {}").
  virtual Result<Bytes> open(uint8_t stream_type, uint32_t seq, ByteView sealed) = 0;
  // The same into out, sized here to the plaintext: a receiver hands in the
  // buffer of a payload it has delivered, whose room then serves again.
  // On failure out holds nothing of the payload.
  virtual Status open_into(uint8_t stream_type, uint32_t seq, ByteView sealed, Bytes& out) {
    Result<Bytes> opened = open(stream_type, seq, sealed);
    if (!opened.ok()) {
      out.clear();
      return std::move(opened).error();
    }
    out = std::move(opened).value();
    return {};
  }
};

}  // namespace quendrel::node
