// The failure of every wire codec: a decoder's report of the first fault it
// met, or a stated length that differs from the bytes it describes. Decoders
// return Result values whose Error text is fmt_codec_error of one of these,
// so callers only add their own prefix.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quendrel::codec {

inline constexpr std::string_view kDecodePrefix = "CBOR decode: ";
inline constexpr std::string_view kLengthMismatchText =
    "payload_size/content_length/args_length mismatch";

struct CodecError {
  enum class Kind : uint8_t { kDecode, kLengthMismatch };

  Kind kind = Kind::kDecode;
  // The decoder's report; empty for kLengthMismatch.
  std::string report;

  static CodecError decode(std::string report) { return {Kind::kDecode, std::move(report)}; }
  static CodecError length_mismatch() { return {Kind::kLengthMismatch, {}}; }

  // The Error that decoders return: its text is fmt_codec_error(*this).
  Error to_error() const;
};

// "CBOR decode: {report}" for every form of payload, or the one length text.
std::string fmt_codec_error(const CodecError& e);

}  // namespace quendrel::codec
