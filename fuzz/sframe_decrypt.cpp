// A receiver fed a mix of frames from the wire and genuine frames at counters
// the input chooses. Wire bytes must never open (that would be a forgery), a
// refusal must carry one of the known texts, and a frame that opened must be
// refused the second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/byte_reader.h"
#include "sframe/encryptor.h"
#include "sframe/header.h"
#include "sframe/session.h"

namespace {

using namespace quendrel;
using namespace quendrel::sframe;

constexpr uint64_t kEpoch = 0x10003;

bool known_refusal(const std::string& text) {
  for (std::string_view prefix : {"invalid SFrame header: buffer with size ", "unknown KID 0x", "replay detected: KID=",
                                   "AEAD decryption failed"}) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void expect_refused(const Result<Decrypted>& d) {
  if (d.ok() || !known_refusal(d.error().message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader in(ByteView(data, size));
  uint8_t selector = 0;
  if (!in.u8(selector)) return 0;
  const CipherSuite suite = *cipher_suite(selector & 1);
  const SecretBytes base(Bytes(32, 0x21));
  // One cached key for two senders: each change of sender pushes the other's
  // keys out, so frames also open under keys derived again, against windows
  // that outlived them.
  SFrameSession session(suite, base, kEpoch, /*key_cache=*/1);
  // Two senders, one of them sharing its KID bits with a forged-looking id.
  SFrameEncryptor senders[2] = {create_encryptor(base.view(), kEpoch, 7, suite),
                                create_encryptor(base.view(), kEpoch, 0xFFFF, suite)};

  uint8_t op = 0;
  while (in.u8(op)) {
    ByteView metadata;
    if (!in.bytes(op >> 5, metadata)) return 0;
    if (op & 1) {
      uint8_t len = 0;
      ByteView wire;
      if (!in.u8(len) || !in.bytes(len, wire)) return 0;
      expect_refused(session.decrypt(wire, metadata));
      continue;
    }
    uint64_t ctr = 0;
    if (!in.uint_be(ctr, ((op >> 2) & 7) + 1)) return 0;
    const SFrameEncryptor& enc = senders[(op >> 1) & 1];
    enc.state->skip_to_for_testing(ctr);
    auto frame = sframe_encrypt(enc, metadata, metadata);
    if (!frame.ok()) {
      // Only a sender that has used its last counter may refuse.
      if (frame.error().message.rfind("counter exhausted for KID 0x", 0) != 0) std::abort();
      continue;
    }
    auto first = session.decrypt(*frame, metadata);
    if (first.ok()) {
      if (first->plaintext != to_bytes(metadata)) std::abort();
      expect_refused(session.decrypt(*frame, metadata));
    } else {
      expect_refused(first);
    }
  }
  return 0;
}
