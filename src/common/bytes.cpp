/*
 * Implements the shared byte helpers: wiping memory with stores the optimiser must keep, comparing
 * without an early exit on content, joining views into one allocation, and converting between
 * bytes and hex text.
 */
#include "common/bytes.h"

namespace quendrel {

// Each byte is zeroed through a volatile pointer, and the empty asm statement takes p as an input
// with a memory clobber, so the compiler must assume the zeroed memory is read and cannot drop the
// stores as dead; n of zero writes nothing.
void secure_wipe(void* p, size_t n) noexcept {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool ct_equal(ByteView a, ByteView b) noexcept {
  // Only the sizes may end the comparison early; past this point every byte pair is visited,
  // whatever the first difference.
  if (a.size() != b.size()) return false;
  uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

// Summing the sizes first lets one reservation hold the result, so appending never reallocates.
Bytes concat(std::initializer_list<ByteView> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (auto p : parts) append(out, p);
  return out;
}

std::string to_hex(ByteView v) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(v.size() * 2);
  for (uint8_t b : v) {
    // High nibble first, then low: 0xA7 becomes "a7", always lower case.
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes from_hex(std::string_view hex, bool* ok) {
  Bytes out;
  // ok is cleared before any check so every early return reports failure; an empty string gives an
  // empty result with ok set to true.
  if (ok) *ok = false;
  if (hex.size() % 2) return {};
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (ok) *ok = true;
  return out;
}

}  // namespace quendrel
