// Compact JSON text for node events and client verdicts: no whitespace
// between tokens, members in the order the caller writes them, unsigned
// integers in plain decimal over their full width.
//
// Strings are escaped byte by byte: '"' and '\' get a backslash, 0x08,
// 0x09, 0x0A, 0x0C and 0x0D become \b \t \n \f \r, every other byte below
// 0x20 becomes \u00XX (lower-case hex), and every other byte is copied as it
// stands. Text is not checked for UTF-8: a reason that carries a peer's
// bytes comes out byte for byte, and no NUL can reach the host's C string.
//
//   JsonWriter j;
//   j.begin_object().field("kind", "error").field("code", uint16_t{8}).end_object();
//   j.text() == R"({"kind":"error","code":8})"
//
// The text is a CText, which the C interface hands to the host as it
// stands. Every event queue and every verdict passes through here, so each
// token is written with one grow of the text and no per-token allocation.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/base64.h"
#include "common/bytes.h"
#include "common/c_text.h"
#include "common/result.h"

namespace quendrel::codec {

namespace json_detail {

inline constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// The escape sequence of one byte that needs one, written at out; its size.
size_t write_escape(char* out, unsigned char b);

}  // namespace json_detail

// Appends `s` between double quotes with the escaping above.
inline void append_json_string(CText& out, std::string_view s) {
  size_t escaped = 0;
  for (char c : s) escaped += json_detail::kNeedsEscape[static_cast<unsigned char>(c)];
  if (escaped == 0) {
    char* at = out.extend(s.size() + 2);
    at[0] = '"';
    if (!s.empty()) std::memcpy(at + 1, s.data(), s.size());
    at[s.size() + 1] = '"';
    return;
  }
  // At most six characters stand for one byte (\u00XX).
  char* const start = out.extend(s.size() + 5 * escaped + 2);
  char* at = start;
  *at++ = '"';
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (json_detail::kNeedsEscape[b]) {
      at += json_detail::write_escape(at, b);
    } else {
      *at++ = c;
    }
  }
  *at++ = '"';
  // Give back what the shorter escapes did not use.
  out.resize(out.size() - (s.size() + 5 * escaped + 2 - static_cast<size_t>(at - start)));
}

// A key of the library's own JSON texts: characters that need no escaping,
// which is checked when the program is compiled, so writing a key copies it
// as it stands.
class JsonKey {
 public:
  consteval JsonKey(const char* k) : JsonKey(std::string_view(k)) {}  // NOLINT: keys are written as literals
  consteval JsonKey(std::string_view k) : k_(k) {                      // NOLINT
    for (char c : k) {
      if (json_detail::kNeedsEscape[static_cast<unsigned char>(c)]) throw "a JSON key that needs escaping";
    }
  }
  std::string_view view() const { return k_; }

 private:
  std::string_view k_;
};

class JsonWriter {
 public:
  JsonWriter() = default;
  // Room for `reserve` characters before the text has to grow.
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }

  // Inside an object, a key and then exactly one value. Inlined, so that a
  // literal key is copied as the fixed bytes it is.
  [[gnu::always_inline]] JsonWriter& key(JsonKey k) {
    separate();
    const std::string_view name = k.view();
    char* at = out_.extend(name.size() + 3);
    at[0] = '"';
    if (!name.empty()) std::memcpy(at + 1, name.data(), name.size());
    at[name.size() + 1] = '"';
    at[name.size() + 2] = ':';
    after_key_ = true;
    return *this;
  }

  JsonWriter& string(std::string_view s) {
    separate();
    append_json_string(out_, s);
    return *this;
  }
  // The base64 form of bytes as a string (its alphabet needs no escaping).
  JsonWriter& base64(ByteView bytes) {
    separate();
    char* at = out_.extend(base64_size(bytes.size()) + 2);
    at[0] = '"';
    write_base64(at + 1, bytes);
    at[base64_size(bytes.size()) + 1] = '"';
    return *this;
  }
  JsonWriter& uint(uint64_t v) {
    separate();
    // Codes, flags and stream types are mostly a single digit.
    if (v < 10) {
      out_.push_back(static_cast<char>('0' + v));
      return *this;
    }
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    const auto n = static_cast<size_t>(end - digits);
    std::memcpy(out_.extend(n), digits, n);
    return *this;
  }
  JsonWriter& boolean(bool v) { return literal(v ? "true" : "false"); }
  JsonWriter& null() { return literal("null"); }

  // key(k) followed by the value.
  JsonWriter& field(JsonKey k, std::string_view s) { return key(k).string(s); }
  JsonWriter& field(JsonKey k, const char* s) { return key(k).string(s); }
  JsonWriter& field(JsonKey k, uint64_t v) { return key(k).uint(v); }
  JsonWriter& field(JsonKey k, uint32_t v) { return key(k).uint(v); }
  JsonWriter& field(JsonKey k, uint16_t v) { return key(k).uint(v); }
  JsonWriter& field(JsonKey k, uint8_t v) { return key(k).uint(v); }
  JsonWriter& field(JsonKey k, int v) = delete;  // say which width is meant
  JsonWriter& field(JsonKey k, bool v) { return key(k).boolean(v); }
  JsonWriter& field_base64(JsonKey k, ByteView bytes) { return key(k).base64(bytes); }

  // Members of the open object whose text the caller writes itself, for a
  // record written often in a form fixed but for numbers and known names:
  // write(char* at) -> char* writes at most `most` characters from at and
  // returns the end of what it wrote. What it writes must be members (or a
  // value) as this writer would write them: no byte below 0x20 outside an
  // escape, no NUL.
  template <class Write>
  JsonWriter& members(size_t most, Write&& write) {
    separate();
    char* const start = out_.extend(most);
    char* const end = write(start);
    if (end < start || static_cast<size_t>(end - start) > most) fatal("JSON members past their room");
    out_.resize(out_.size() - (most - static_cast<size_t>(end - start)));
    return *this;
  }
  // The decimal digits of v at `at`, at most kMaxDigits; the end of them.
  static constexpr size_t kMaxDigits = 20;
  static char* put_uint(char* at, uint64_t v) {
    if (v < 10) {
      *at = static_cast<char>('0' + v);
      return at + 1;
    }
    return std::to_chars(at, at + kMaxDigits, v).ptr;
  }
  // s as it stands, for members().
  static char* put(char* at, std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    return at + s.size();
  }

  std::string_view text() const { return out_.view(); }
  // Every byte below 0x20 that a string held went out escaped, so the text
  // holds no NUL for release() to look for.
  CText take() {
    out_.vouch_no_nul();
    return std::move(out_);
  }

 private:
  // The JSON texts of the library nest two or three levels.
  static constexpr unsigned kMaxDepth = 64;

  // Writes the separator that a new value or key needs at this point.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    const uint64_t bit = uint64_t{1} << (depth_ - 1);
    if (filled_ & bit) out_.push_back(',');
    filled_ |= bit;
  }
  JsonWriter& open(char c) {
    separate();
    out_.push_back(c);
    if (depth_ == kMaxDepth) fatal("JSON nested too deep");
    filled_ &= ~(uint64_t{1} << depth_);
    ++depth_;
    return *this;
  }
  JsonWriter& close(char c) {
    out_.push_back(c);
    if (depth_ != 0) --depth_;
    return *this;
  }
  JsonWriter& literal(std::string_view s) {
    separate();
    std::memcpy(out_.extend(s.size()), s.data(), s.size());
    return *this;
  }

  CText out_;
  // Bit i: whether the container open at depth i already holds an element.
  uint64_t filled_ = 0;
  unsigned depth_ = 0;
  bool after_key_ = false;
};


}  // namespace quendrel::codec
