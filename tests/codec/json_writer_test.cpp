#include "codec/json_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace quendrel::codec {
namespace {

struct Escape {
  std::string in;
  std::string out;
};

TEST(JsonWriter, EscapesExactlyTheControlBytesQuoteAndBackslash) {
  const Escape cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb", R"("a\nb")"},
      {std::string("\x08\x09\x0a\x0c\x0d"), R"("\b\t\n\f\r")"},
      {std::string("\x01"), R"("\u0001")"},
      {std::string("\x00\x0b\x1f", 3), R"("\u0000\u000b\u001f")"},
      // Copied unchanged: the slash, DEL, UTF-8 and bytes that are not UTF-8.
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xc3", "\"\xff\xc3\""},
  };
  for (const auto& c : cases) {
    CText out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

TEST(JsonWriter, WritesCompactObjectsAndArrays) {
  JsonWriter j;
  j.begin_array();
  j.begin_object()
      .field("kind", "error")
      .field("code", uint16_t{8})
      .field("code_hex", "0x0008")
      .field("retryable", false)
      .field("fatal", true)
      .field("reason", "frame decode: \"x\"")
      .end_object();
  j.begin_object().field("epoch", UINT64_MAX).field("transition_id", uint32_t{0}).end_object();
  j.begin_object().key("status").string("error").key("reason").null().key("list").begin_array();
  j.uint(1).uint(2).begin_object().end_object().begin_array().end_array();
  j.end_array().end_object();
  j.end_array();
  EXPECT_EQ(j.text(),
            R"([{"kind":"error","code":8,"code_hex":"0x0008","retryable":false,"fatal":true,)"
            R"("reason":"frame decode: \"x\""},{"epoch":18446744073709551615,"transition_id":0},)"
            R"({"status":"error","reason":null,"list":[1,2,{},[]]}])");

  JsonWriter empty;
  empty.begin_array().end_array();
  EXPECT_EQ(empty.take(), "[]");
}

// Members the caller writes run in with the writer's own separators; the
// room not used is given back.
TEST(JsonWriter, MembersWrittenByTheCallerTakeTheirPlace) {
  JsonWriter j;
  j.begin_array();
  for (uint64_t v : {uint64_t{0}, uint64_t{9}, uint64_t{10}, UINT64_MAX}) {
    j.begin_object().field("a", true).members(64, [&](char* at) {
      at = JsonWriter::put(at, R"("n":)");
      return JsonWriter::put_uint(at, v);
    });
    j.field("z", uint8_t{1}).end_object();
  }
  j.begin_object().members(8, [](char* at) { return JsonWriter::put(at, R"("x":1)"); }).end_object();
  j.end_array();
  EXPECT_EQ(j.text(), R"([{"a":true,"n":0,"z":1},{"a":true,"n":9,"z":1},{"a":true,"n":10,"z":1},)"
                      R"({"a":true,"n":18446744073709551615,"z":1},{"x":1}])");
}

// A writer's text holds no NUL (every byte below 0x20 is escaped), so its C
// string is released as it stands; a NUL that reaches the text afterwards,
// or once a vouched text was cut and written again, is still replaced.
TEST(JsonWriter, ReleasedTextKeepsItsLengthAndNoNul) {
  JsonWriter j;
  j.begin_object().field("reason", std::string_view("a\0b\0", 4)).end_object();
  CText text = j.take();
  EXPECT_EQ(text, R"({"reason":"a\u0000b\u0000"})");
  text.append(std::string_view("x\0y", 3));
  char* c = text.release();
  EXPECT_EQ(std::string(c), R"({"reason":"a\u0000b\u0000"}x?y)");
  std::free(c);

  CText cut;
  cut.append("abcdef");
  cut.vouch_no_nul();
  cut.resize(2);
  cut.append(std::string_view("\0\0", 2));
  char* d = cut.release();
  EXPECT_EQ(std::string(d), "ab??");
  std::free(d);
}

}  // namespace
}  // namespace quendrel::codec
