/*
 * Turns a CodecError into its text: the fixed length-mismatch message, or the decode prefix
 * followed by the decoder's report.
 */
#include "codec/codec_error.h"

namespace quendrel::codec {

std::string fmt_codec_error(const CodecError& e) {
  if (e.kind == CodecError::Kind::kLengthMismatch) return std::string(kLengthMismatchText);
  std::string text(kDecodePrefix);
  text += e.report;
  return text;
}

Error CodecError::to_error() const { return Error{fmt_codec_error(*this)}; }

}  // namespace quendrel::codec
