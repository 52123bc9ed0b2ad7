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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include <vector>

namespace quendrel::codec {

// Appends `s` between double quotes with the escaping above.
void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter() = default;
  // Room for `reserve` characters before the text has to grow.
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  // Inside an object, a key and then exactly one value.
  JsonWriter& key(std::string_view k);

  JsonWriter& string(std::string_view s);
  // The base64 form of bytes as a string (its alphabet needs no escaping).
  JsonWriter& base64(ByteView bytes);
  JsonWriter& uint(uint64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();

  // key(k) followed by the value.
  JsonWriter& field(std::string_view k, std::string_view s) { return key(k).string(s); }
  JsonWriter& field(std::string_view k, const char* s) { return key(k).string(s); }
  JsonWriter& field(std::string_view k, uint64_t v) { return key(k).uint(v); }
  JsonWriter& field(std::string_view k, uint32_t v) { return key(k).uint(v); }
  JsonWriter& field(std::string_view k, uint16_t v) { return key(k).uint(v); }
  JsonWriter& field(std::string_view k, uint8_t v) { return key(k).uint(v); }
  JsonWriter& field(std::string_view k, int v) = delete;  // say which width is meant
  JsonWriter& field(std::string_view k, bool v) { return key(k).boolean(v); }
  JsonWriter& field_base64(std::string_view k, ByteView bytes) { return key(k).base64(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // Writes the separator that a new value or key needs at this point.
  void separate();
  void open(char c);
  void close(char c);

  std::string out_;
  // Per open container: whether it already holds an element.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

}  // namespace quendrel::codec
