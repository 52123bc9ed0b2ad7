#include "codec/json_writer.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace quendrel::codec
