/*
 * Tests two client acceptors: ZynClient, which decodes a signal record, checks its type and args,
 * and remembers each accepted request_id within an epoch; and KwoClient, which does the same for
 * text messages keyed by sender and message id. The helpers build encoded records through
 * encode_zyn_signal or encode_kwo_message, pass them to accept(), and render the result as a JSON
 * verdict through zyn_verdict or kwo_verdict. Expected outcomes are compared as whole strings.
 * Refused input must leave the duplicate window untouched, while moving to a new epoch clears it.
 */
#include <gtest/gtest.h>

#include <string>

#include "client_test_support.h"
#include "clients/kwo_client.h"
#include "clients/verdicts.h"
#include "clients/zyn_client.h"

namespace quendrel::clients {
namespace {

using testing::hex;

// Sender 3 and role_claim 2 are fixed, so the verdicts below can name them. args_length is taken
// from the args, so the decoder's length check passes; for example, hex("A1 00 04") gives 3.
Bytes signal(uint32_t type, uint32_t rid, Bytes args = {}, PayloadFormat f = PayloadFormat::kCbor) {
  ZynSignal s;
  s.signal_type = type;
  s.request_id = rid;
  s.sender_id = 3;
  s.role_claim = 2;
  s.args_length = static_cast<uint32_t>(args.size());
  s.args = std::move(args);
  return encode_zyn_signal(s, f);
}

// Accepts as CBOR in the given epoch, 1 by default, and returns the verdict text. One string then
// checks the status, every field and the reason together.
std::string zyn(ZynClient& c, const Bytes& data, uint64_t epoch = 1) {
  return zyn_verdict(c.accept(data, epoch, PayloadFormat::kCbor)).str();
}

// A MUTE with request 17 is new, and the same bytes again are a duplicate, whose verdict keeps
// only request_id. Each error verdict nulls every field and carries only the reason: an unknown
// type, args that fail the type's schema (CODEC_UPDATE with no args), and a payload that is not a
// CBOR map.
TEST(ZynClient, Verdicts) {
  ZynClient c;
  EXPECT_EQ(zyn(c, signal(200, 17, hex("A1 00 04"))),
            R"({"status":"new","signal":"MUTE","signal_code":200,"sender":3,"role_claim":2,"request_id":17,"reason":null})");
  EXPECT_EQ(zyn(c, signal(200, 17, hex("A1 00 04"))),
            R"({"status":"duplicate","signal":null,"signal_code":null,"sender":null,"role_claim":null,"request_id":17,"reason":null})");
  EXPECT_EQ(zyn(c, signal(5, 18)),
            R"({"status":"error","signal":null,"signal_code":null,"sender":null,"role_claim":null,"request_id":null,"reason":"unknown signal_type: 5"})");
  EXPECT_EQ(zyn(c, signal(400, 19)),
            R"({"status":"error","signal":null,"signal_code":null,"sender":null,"role_claim":null,"request_id":null,"reason":"bad args schema: CODEC_UPDATE: args must be a CBOR map"})");
  EXPECT_EQ(zyn(c, hex("28 02")),
            R"({"status":"error","signal":null,"signal_code":null,"sender":null,"role_claim":null,"request_id":null,"reason":"decode: CBOR decode: invalid type: negative integer, expected a map"})")
      << "CBOR form";
  // The same two bytes read as Protobuf fail at the length check before any type check, so the
  // reason depends on the format given to accept().
  EXPECT_EQ(zyn_verdict(c.accept(hex("28 02"), 1, PayloadFormat::kProtobuf)),
            R"({"status":"error","signal":null,"signal_code":null,"sender":null,"role_claim":null,"request_id":null,"reason":"decode: payload_size/content_length/args_length mismatch"})");
}

// In every format, each known code with args its schema takes is new, carries its name and keeps
// its request_id.
TEST(ZynClient, EveryCodeInEveryForm) {
  const struct {
    uint32_t code;
    const char* name;
    const char* args;
  } codes[] = {{100, "JOIN", ""},         {101, "LEAVE", ""},         {102, "ROLE_CHANGE", "A2 00 05 01 02"},
               {200, "MUTE", "A1 00 01"}, {201, "UNMUTE", "A1 00 01"}, {300, "STREAM_START", "A1 00 01"},
               {301, "STREAM_STOP", "A1 00 02"}, {400, "CODEC_UPDATE", "A1 00 18 6F"}};
  for (PayloadFormat f : {PayloadFormat::kCbor, PayloadFormat::kProtobuf, PayloadFormat::kFlatBuffers}) {
    // A fresh client for each format stops ids 1 to 8 from one format showing up as duplicates in
    // the next.
    ZynClient c;
    uint32_t rid = 0;
    for (const auto& code : codes) {
      Result<ZynAccepted> r = c.accept(signal(code.code, ++rid, hex(code.args), f), 7, f);
      // ASSERT stops the test here, so r-> below never reads a failed result.
      ASSERT_TRUE(r.ok()) << code.name << ": " << r.error().message;
      EXPECT_EQ(r->status, ZynAccepted::Status::kNew);
      EXPECT_EQ(signal_type_name(r->type), code.name);
      EXPECT_EQ(r->request_id, rid);
    }
  }
}

// Three refusals (unknown type 999, ROLE_CHANGE args its schema rejects, bytes that do not decode)
// all use request 40. None may reserve it, so the first good signal with 40 is new.
TEST(ZynClient, RefusedSignalsLeaveTheirRequestIdFree) {
  ZynClient c;
  EXPECT_FALSE(c.accept(signal(999, 40), 1, PayloadFormat::kCbor).ok());
  EXPECT_FALSE(c.accept(signal(102, 40, hex("A1 00 05")), 1, PayloadFormat::kCbor).ok());
  EXPECT_FALSE(c.accept(hex("00"), 1, PayloadFormat::kCbor).ok());
  EXPECT_EQ(c.accept(signal(100, 40), 1, PayloadFormat::kCbor)->status, ZynAccepted::Status::kNew);
  // A different signal type with the same request_id is still a duplicate, so the window keys on
  // the id alone.
  EXPECT_EQ(c.accept(signal(101, 40), 1, PayloadFormat::kCbor)->status, ZynAccepted::Status::kDuplicate);
  // Another epoch, even through a refused signal, forgets the id.
  EXPECT_FALSE(c.accept(hex("00"), 2, PayloadFormat::kCbor).ok());
  // The refused epoch-2 input already cleared the window, so id 40 is new again.
  EXPECT_EQ(c.accept(signal(101, 40), 2, PayloadFormat::kCbor)->status, ZynAccepted::Status::kNew);
}

// Flags 1 and a content_length that matches the content, so decoding succeeds and the message
// reaches the window.
Bytes text(uint32_t sender, uint64_t id, Bytes content, PayloadFormat f = PayloadFormat::kCbor) {
  KwoMessage m;
  m.message_id = id;
  m.sender_id = sender;
  m.flags = 1;
  m.content_length = static_cast<uint32_t>(content.size());
  m.content = std::move(content);
  return encode_kwo_message(m, f);
}

// Same as zyn(), for text messages: accepts as CBOR and returns the verdict string.
std::string kwo(KwoClient& c, const Bytes& data, uint64_t epoch = 1) {
  return kwo_verdict(c.accept(data, epoch, PayloadFormat::kCbor)).str();
}

TEST(KwoClient, Verdicts) {
  KwoClient c;
  EXPECT_EQ(kwo(c, text(3, 9, to_bytes(std::string_view("hi")))),
            R"({"status":"new","sender":3,"message_id":9,"text":"hi","reason":null})");
  EXPECT_EQ(kwo(c, text(3, 9, to_bytes(std::string_view("hi")))),
            R"({"status":"duplicate","sender":3,"message_id":9,"text":"hi","reason":null})");
  EXPECT_EQ(kwo(c, text(4, 9, to_bytes(std::string_view("a\"b\\\n\x01")))),
            R"({"status":"new","sender":4,"message_id":9,"text":"a\"b\\\n\u0001","reason":null})");
  EXPECT_EQ(kwo(c, text(3, 18446744073709551615u, hex("C3 28"))),
            R"({"status":"new","sender":3,"message_id":18446744073709551615,"text":"<binary>","reason":null})");
  EXPECT_EQ(kwo(c, text(3, 10, to_bytes(std::string_view("\xC3\xA9")))),
            "{\"status\":\"new\",\"sender\":3,\"message_id\":10,\"text\":\"\xC3\xA9\",\"reason\":null}");
}

// content_length says 3 but the content has 2 bytes.
TEST(KwoClient, LengthMismatchIsAnErrorThatEntersNothing) {
  KwoClient c;
  KwoMessage m;
  m.message_id = 1;
  m.sender_id = 3;
  m.content_length = 3;
  m.content = Bytes{'h', 'i'};
  for (PayloadFormat f : {PayloadFormat::kCbor, PayloadFormat::kProtobuf, PayloadFormat::kFlatBuffers}) {
    // Every format gives the same length-mismatch reason, and the verdict nulls sender and
    // message_id too.
    EXPECT_EQ(kwo_verdict(c.accept(encode_kwo_message(m, f), 1, f)),
              R"({"status":"error","sender":null,"message_id":null,"text":null,"reason":"decode: payload_size/content_length/args_length mismatch"})");
  }
  // The three errors entered nothing into the window.
  EXPECT_EQ(c.window().size(), 0u);
  // So message 1 from sender 3 is still new.
  EXPECT_EQ(c.accept(text(3, 1, {}), 1, PayloadFormat::kCbor)->status, KwoAccepted::Status::kNew);
}

// Entries are kept per (sender, message_id) pair and per epoch.
TEST(KwoClient, WindowIsPerEpochAndPerPair) {
  KwoClient c;
  EXPECT_EQ(c.accept(text(3, 9, {}), 1, PayloadFormat::kCbor)->status, KwoAccepted::Status::kNew);
  EXPECT_EQ(c.accept(text(4, 9, {}), 1, PayloadFormat::kCbor)->status, KwoAccepted::Status::kNew);
  EXPECT_EQ(c.accept(text(3, 10, {}), 1, PayloadFormat::kCbor)->status, KwoAccepted::Status::kNew);
  EXPECT_EQ(c.accept(text(3, 9, {}), 1, PayloadFormat::kCbor)->status, KwoAccepted::Status::kDuplicate);
  // The same pair in epoch 2 is new, because the epoch change forgot epoch 1.
  EXPECT_EQ(c.accept(text(3, 9, {}), 2, PayloadFormat::kCbor)->status, KwoAccepted::Status::kNew);
  // reset() also forgets entries of the current epoch, so the epoch-2 pair is new a second time.
  c.window().reset();
  EXPECT_EQ(c.accept(text(3, 9, {}), 2, PayloadFormat::kCbor)->status, KwoAccepted::Status::kNew);
}

}  // namespace
}  // namespace quendrel::clients
