// The nine payload decoders on arbitrary bytes. The first byte picks the
// record (mod 3) and the form (divided by 3, mod 3); the rest is the input.
// A decoder must fail with one of the codec texts or return a record that
// every form encodes and decodes back to itself.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView input(data + 1, size - 1);
  PayloadFormat format = kFormats[(data[0] / 3) % 3];
  switch (data[0] % 3) {
    case 0: exercise(input, format, encode_vux_payload, decode_vux_payload); break;
    case 1: exercise(input, format, encode_zyn_signal, decode_zyn_signal); break;
    default: exercise(input, format, encode_kwo_message, decode_kwo_message); break;
  }
  return 0;
}
