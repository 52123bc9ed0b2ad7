// What the client exports refuse, and where the refusal shows.
#include <gtest/gtest.h>

#include <string>

#include "host.h"

namespace quendrel::client_exports_test {
namespace {

// A refusal here means all three fields are zero, the shape each failing send returns.
bool failed(const ByteBuffer& b) { return b.data == nullptr && b.len == 0 && b.cap == 0; }

// Leaves a text in the last error so a call that empties it shows.
void dirty_last_error() { qel_buffer_free(qel_error_lookup(0xFFFF)); }

// The client, node and MLS handles are all 0, yet each call fails on its content, so the text and
// signal checks run before any handle is looked up.
TEST(ClientRefusals, ChecksBeforeAnyHandle) {
  const uint8_t bad_text[] = {0xC3, 0x28};
  EXPECT_TRUE(failed(kwo_client_send(0, 0, 0, 1, 1, bad_text, sizeof bad_text, 0)));
  EXPECT_EQ(last_error(), "utf8: invalid utf-8 sequence of 1 bytes from index 0");
  // The input is "ok" followed by the first two bytes of a three-byte sequence, so the error names
  // index 2, where the cut sequence starts.
  const uint8_t cut_text[] = {'o', 'k', 0xE2, 0x82};
  EXPECT_TRUE(failed(kwo_client_send(0, 0, 0, 1, 1, cut_text, sizeof cut_text, 0)));
  EXPECT_EQ(last_error(), "utf8: incomplete utf-8 byte sequence from index 2");
  EXPECT_TRUE(failed(zyn_client_send(0, 0, 0, 1, 5, 0, 1, 0)));
  EXPECT_EQ(last_error(), "bad signal 5");
  // The largest uint32_t signal is refused and reported with its full 32-bit value.
  EXPECT_TRUE(failed(zyn_client_send_with_args(0, 0, 0, 1, 4294967295u, 0, 1, nullptr, 0, 0)));
  EXPECT_EQ(last_error(), "bad signal 4294967295");
}

TEST(ClientRefusals, AnyUnknownHandleIsBadHandle) {
  Member m = make_member(3, 1);
  const uint32_t vux = vux_client_create(), zyn = zyn_client_create(), kwo = kwo_client_create();
  // This value is used in turn as the node, the MLS session and the client, and each unknown one
  // yields the same text.
  const uint32_t unknown = 0xFFFFFF00u;
  const struct {
    uint32_t node, mls;
  } combos[] = {{unknown, m.mls}, {m.node, unknown}, {unknown, unknown}};
  for (const auto& c : combos) {
    // Called before each round so that "bad handle" must be written by that very call and not left
    // over from the last one.
    dirty_last_error();
    EXPECT_TRUE(failed(vux_client_send(vux, c.node, c.mls, 1, 1, 0, nullptr, 0, 0)));
    EXPECT_EQ(last_error(), "bad handle");
    EXPECT_TRUE(failed(zyn_client_send(zyn, c.node, c.mls, 1, 100, 0, 1, 0)));
    EXPECT_EQ(last_error(), "bad handle");
    EXPECT_TRUE(failed(kwo_client_send(kwo, c.node, c.mls, 1, 1, nullptr, 0, 0)));
    EXPECT_EQ(last_error(), "bad handle");
  }
  EXPECT_TRUE(failed(vux_client_send(unknown, m.node, m.mls, 1, 1, 0, nullptr, 0, 0)));
  EXPECT_EQ(last_error(), "bad handle");
  vux_client_destroy(vux);
  zyn_client_destroy(zyn);
  kwo_client_destroy(kwo);
  free_member(m);
}

TEST(ClientRefusals, NodeThatMayNotSend) {
  static const uint8_t kGroup[16] = {};
  // Created but never bootstrapped, so the node stays IDLE and every client refuses to send
  // through it, even with a valid MLS session.
  const uint32_t idle = qel_node_create(4, kGroup);
  Member m = make_member(5, 1);
  const uint32_t vux = vux_client_create(), zyn = zyn_client_create(), kwo = kwo_client_create();
  EXPECT_TRUE(failed(vux_client_send(vux, idle, m.mls, 1, 1, 0, nullptr, 0, 0)));
  EXPECT_EQ(last_error(), "node: invalid state: cannot send in state IDLE");
  EXPECT_TRUE(failed(zyn_client_send(zyn, idle, m.mls, 1, 100, 0, 1, 0)));
  EXPECT_EQ(last_error(), "node: invalid state: cannot send in state IDLE");
  EXPECT_TRUE(failed(kwo_client_send(kwo, idle, m.mls, 1, 1, nullptr, 0, 0)));
  EXPECT_EQ(last_error(), "node: invalid state: cannot send in state IDLE");
  // A success empties the last error.
  ByteBuffer ok = vux_client_send(vux, m.node, m.mls, 1, 1, 0, nullptr, 0, 0);
  EXPECT_FALSE(failed(ok));
  EXPECT_EQ(last_error(), "");
  qel_buffer_free(ok);
  qel_node_destroy(idle);
  vux_client_destroy(vux);
  zyn_client_destroy(zyn);
  kwo_client_destroy(kwo);
  free_member(m);
}

TEST(ClientRefusals, AcceptOfAnUnknownClient) {
  const uint8_t data[] = {0xA0};
  dirty_last_error();
  // Accepting on an unknown client is not a call failure: the reason comes back inside the JSON,
  // and the last error is emptied rather than set.
  EXPECT_EQ(take_string(vux_client_accept(0, 1, data, 1, 0)), R"({"status":"error","reason":"bad client"})");
  EXPECT_EQ(last_error(), "");
  dirty_last_error();
  EXPECT_EQ(take_string(zyn_client_accept(0, 1, data, 1, 0)), R"({"status":"error","reason":"bad client"})");
  EXPECT_EQ(last_error(), "");
  dirty_last_error();
  EXPECT_EQ(take_string(kwo_client_accept(0, 1, nullptr, 0, 0)), R"({"status":"error","reason":"bad client"})");
  EXPECT_EQ(last_error(), "");
}

TEST(ClientRefusals, AcceptErrorsLeaveTheLastErrorEmpty) {
  const uint32_t vux = vux_client_create();
  dirty_last_error();
  // An empty input on a live client fails in the decoder at offset 0. Source, seq and bytes are
  // null because nothing was read, and the error again appears only in the JSON.
  EXPECT_EQ(take_string(vux_client_accept(vux, 1, nullptr, 0, 0)),
            R"({"status":"error","source":null,"seq":null,"bytes":null,"reason":"decode: CBOR decode: unexpected end of input at offset 0"})");
  EXPECT_EQ(last_error(), "");
  vux_client_destroy(vux);
}

TEST(ClientRefusals, ResetAndDestroy) {
  const uint32_t zyn = zyn_client_create();
  const uint8_t join[] = {0x08, 0x64, 0x10, 0x07};  // Protobuf JOIN, request id 7
  // The same JOIN is accepted twice, first as new and then as duplicate. The reset below makes it
  // new again.
  EXPECT_NE(take_string(zyn_client_accept(zyn, 1, join, sizeof join, 1)).find("\"new\""), std::string::npos);
  EXPECT_NE(take_string(zyn_client_accept(zyn, 1, join, sizeof join, 1)).find("\"duplicate\""), std::string::npos);
  dirty_last_error();
  zyn_client_reset(zyn);
  zyn_client_reset(0);  // ignored
  vux_client_reset(0);
  kwo_client_reset(0);
  // Resetting a live or an unknown client neither sets nor empties the last error.
  EXPECT_EQ(last_error(), "unknown error code 0xFFFF");  // untouched
  EXPECT_NE(take_string(zyn_client_accept(zyn, 1, join, sizeof join, 1)).find("\"new\""), std::string::npos);
  zyn_client_destroy(zyn);
  zyn_client_destroy(zyn);  // already gone: nothing
  // Once destroyed, the handle is unknown, so accept answers as it does for a client that never
  // existed.
  EXPECT_EQ(take_string(zyn_client_accept(zyn, 1, join, sizeof join, 1)), R"({"status":"error","reason":"bad client"})");
  const uint32_t next = zyn_client_create();
  EXPECT_GT(next, zyn);  // handles are not reused
  zyn_client_destroy(next);
}

}  // namespace
}  // namespace quendrel::client_exports_test
