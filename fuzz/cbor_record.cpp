// The CBOR record decoder on arbitrary bytes, with its reader of the form
// this library writes first (as every caller has it) and with the general
// rules alone: both must give one outcome, the same values or the same
// failure text, on every input and on the record re-encoded as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/cbor_record.h"

namespace {

using namespace quendrel;
using namespace quendrel::codec;

// Every width, a byte string and optional fields, in and out of the middle.
struct Record {
  uint8_t a = 0;
  uint16_t b = 0;
  uint8_t opt1 = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  Bytes e;
  Bytes opt2;
  uint8_t f = 0;
  bool operator==(const Record&) const = default;
};

constexpr CborField<Record> kFields[] = {
    {"a", &Record::a},
    {"b", &Record::b},
    {"o1", &Record::opt1, CborPresence::kOptional},
    {"c", &Record::c},
    {"d", &Record::d},
    {"e", &Record::e},
    {"o2", &Record::opt2, CborPresence::kOptional},
    {"f", &Record::f, CborPresence::kOptional},
};

Result<Record> decode(ByteView input, cbor_detail::Readers readers) {
  return decode_cbor_record(input, std::span<const CborField<Record>>(kFields), readers);
}

void agree(ByteView input) {
  auto both = decode(input, cbor_detail::Readers::kInOrderFirst);
  auto general = decode(input, cbor_detail::Readers::kGeneralOnly);
  if (both.ok() != general.ok()) std::abort();
  if (general.ok() ? !(*both == *general) : both.error().message != general.error().message) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView input(data, size);
  agree(input);
  auto decoded = decode(input, cbor_detail::Readers::kGeneralOnly);
  if (decoded.ok()) agree(encode_cbor_record(*decoded, kFields));
  return 0;
}
