// The nine payload decoders on arbitrary bytes. The first byte picks the
// record (mod 3) and the form (divided by 3, mod 3); the rest is the input.
// A decoder must fail with one of the codec texts or return a record that
// every form encodes and decodes back to itself. The audio receiver's head
// decoder must give the audio decoder's outcome, and the sender's encoder of
// a frame it does not copy the audio encoder's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"

namespace {

using namespace quendrel;
using namespace quendrel::clients;

constexpr PayloadFormat kFormats[] = {PayloadFormat::kCbor, PayloadFormat::kProtobuf,
                                      PayloadFormat::kFlatBuffers};

bool is_codec_failure(const std::string& text) {
  return text.rfind("CBOR decode: ", 0) == 0 || text == "payload_size/content_length/args_length mismatch";
}

template <class Enc, class Dec>
void exercise(ByteView input, PayloadFormat format, Enc encode, Dec decode) {
  auto decoded = decode(input, format);
  if (!decoded.ok()) {
    if (!is_codec_failure(decoded.error().message)) std::abort();
    return;
  }
  for (auto f : kFormats) {
    auto again = decode(encode(*decoded, f), f);
    if (!again.ok() || !(*again == *decoded)) std::abort();
  }
}

// decode_vux_payload_head against decode_vux_payload on the same bytes.
void vux_head_agrees(ByteView input, PayloadFormat format) {
  auto full = decode_vux_payload(input, format);
  auto head = decode_vux_payload_head(input, format);
  if (full.ok() != head.ok()) std::abort();
  if (!full.ok()) {
    if (full.error().message != head.error().message) std::abort();
    return;
  }
  if (head->media_source_id != full->media_source_id || head->rtp_sequence != full->rtp_sequence ||
      head->rtp_timestamp != full->rtp_timestamp || head->key_phase != full->key_phase ||
      head->opus_frame_size != full->opus_frame.size()) {
    std::abort();
  }
  for (auto f : kFormats) {
    if (encode_outgoing_vux_payload(VuxPayload{full->media_source_id, full->rtp_sequence, full->rtp_timestamp,
                                               full->key_phase, {}},
                                    full->opus_frame, f) != encode_vux_payload(*full, f)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView input(data + 1, size - 1);
  PayloadFormat format = kFormats[(data[0] / 3) % 3];
  switch (data[0] % 3) {
    case 0:
      exercise(input, format, encode_vux_payload, decode_vux_payload);
      vux_head_agrees(input, format);
      break;
    case 1: exercise(input, format, encode_zyn_signal, decode_zyn_signal); break;
    default: exercise(input, format, encode_kwo_message, decode_kwo_message); break;
  }
  return 0;
}
