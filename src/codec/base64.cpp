#include "codec/base64.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quendrel::codec {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every frame's payload passes through here on its way into a node event.
// The characters go out in pairs, one lookup per 12 bits of input, and the
// input is read eight bytes at a time: a quarter of the work of reading and
// writing one character at a time.
static_assert(std::endian::native == std::endian::little, "pairs are stored as little-endian 16-bit values");
constexpr std::array<uint16_t, 4096> kPairs = [] {
  std::array<uint16_t, 4096> t{};
  for (size_t i = 0; i < 4096; ++i) {
    t[i] = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[i >> 6]) |
                                 static_cast<uint8_t>(kAlphabet[i & 0x3f]) << 8);
  }
  return t;
}();

}  // namespace

// The scalar encoder: any length, any processor.
void write_base64_portable(char* out, ByteView bytes) {
  const uint8_t* in = bytes.data();
  size_t left = bytes.size();
  // Six bytes (eight characters) per round, read as the top of eight.
  for (; left >= 8; left -= 6, in += 6, out += 8) {
    uint64_t word;
    std::memcpy(&word, in, 8);
    word = __builtin_bswap64(word);
    const uint64_t chars = uint64_t{kPairs[word >> 52]} | uint64_t{kPairs[(word >> 40) & 0xfff]} << 16 |
                           uint64_t{kPairs[(word >> 28) & 0xfff]} << 32 |
                           uint64_t{kPairs[(word >> 16) & 0xfff]} << 48;
    std::memcpy(out, &chars, 8);
  }
  for (; left >= 3; left -= 3, in += 3, out += 4) {
    const uint32_t group = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, &kPairs[group >> 12], 2);
    std::memcpy(out + 2, &kPairs[group & 0xfff], 2);
  }
  if (left == 0) return;
  uint32_t group = uint32_t{in[0]} << 16;
  if (left == 2) group |= uint32_t{in[1]} << 8;
  out[0] = kAlphabet[group >> 18];
  out[1] = kAlphabet[(group >> 12) & 0x3f];
  out[2] = left == 2 ? kAlphabet[(group >> 6) & 0x3f] : '=';
  out[3] = '=';
}

namespace {

// AVX2: 24 bytes into 32 characters per round, after W. Mula and D. Lemire,
// "Faster Base64 Encoding and Decoding Using AVX2 Instructions" (2018). Each
// 128-bit lane takes 12 bytes and spreads every 3 of them over 4 bytes, the
// multiplies move the four 6-bit values of each group into bytes of their
// own, and a 16-entry table gives each value's distance to its character.
__attribute__((target("avx2"))) size_t write_base64_avx2(char* out, const uint8_t* in, size_t n) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  size_t done = 0;
  // Each lane loads 16 bytes and uses 12 of them.
  for (; n - done >= 28; done += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    // Within each 32-bit group b1 b0 b2 b1: the values a b c d of its three
    // input bytes, each moved to the low bits of a byte.
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(ac, bd);
    // 0..25 'A'.., 26..51 'a'.., 52..61 '0'.., 62 '+', 63 '/'.
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

void write_base64(char* out, ByteView bytes) {
  size_t done = 0;
  if (bytes.size() >= 28 && has_avx2()) done = write_base64_avx2(out, bytes.data(), bytes.size());
  write_base64_portable(out + done / 3 * 4, bytes.subspan(done));
}

std::string base64_encode(ByteView bytes) {
  std::string out(base64_size(bytes.size()), '\0');
  write_base64(out.data(), bytes);
  return out;
}

}  // namespace quendrel::codec
