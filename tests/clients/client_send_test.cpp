// The three sends through a node: what lands in the envelope and the sealed
// record, and how a refused send leaves the client.
#include <gtest/gtest.h>

#include "clients/kwo_client.h"
#include "clients/vux_client.h"
#include "clients/zyn_client.h"
#include "node/envelope.h"
#include "node/node_test_support.h"
#include "node/test_cipher.h"

namespace quendrel::clients {
namespace {

using node::testing::active_node;
using node::testing::TestCipher;

// A sent frame's decoded envelope next to its opened plaintext.
struct Opened {
  node::FrameEnvelope env;
  Bytes plaintext;
};

// Opens the payload with the envelope's st and seq; any failure ends the test run through fatal
// instead of returning.
Opened open_sent(TestCipher& cipher, const node::SentFrame& sent) {
  Result<node::FrameEnvelope> env = node::decode_frame(sent.envelope());
  if (!env.ok()) fatal("sent envelope does not decode");
  Result<Bytes> pt = cipher.open(env->st, env->seq, env->pl);
  if (!pt.ok()) fatal("sent payload does not open");
  return {*env, *pt};
}

class ClientSendTest : public ::testing::Test {
 protected:
  // The node is active as member 7 at epoch 5; 7 shows up as the sender id in signals and texts, 5
  // as the audio key phase and the window's epoch.
  TestCipher cipher{Bytes(32, 0x42), 0};
  node::Node node = active_node(7, 5);
};

// The first argument after the cipher comes back as the frame's tag; the payload holds msid 11,
// rtp_sequence 1, timestamp 960, key phase 5 from the node's epoch, and the frame.
TEST_F(ClientSendTest, AudioFrames) {
  VuxClient c;
  Result<node::SentFrame> sent = node::sent_frame([&](OutBuffer& out) {
    return vux_send(c, node, cipher, 0xA1B2C3D4, 11, 960, Bytes(160, 0x55), PayloadFormat::kProtobuf, out);
  });
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  EXPECT_EQ(sent->tag(), 0xA1B2C3D4u);
  Opened o = open_sent(cipher, *sent);
  EXPECT_EQ(o.env.st, 1);
  EXPECT_EQ(o.env.sid, 702u);
  EXPECT_EQ(o.env.fl, 0x01);
  EXPECT_EQ(o.env.pf, 1);
  EXPECT_EQ(o.env.seq, 1u);
  Result<VuxPayload> p = decode_vux_payload(o.plaintext, PayloadFormat::kProtobuf);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (VuxPayload{11, 1, 960, 5, Bytes(160, 0x55)}));
}

// A send refused in IDLE leaves phase 0 but uses up rtp_sequence 1, so the first send after
// bootstrap_creator carries 2.
TEST_F(ClientSendTest, RefusedAudioSendStillUsesItsNumber) {
  VuxClient c;
  node::Node idle(7, node::testing::test_group_id());
  Result<node::SentFrame> refused = node::sent_frame(
      [&](OutBuffer& out) { return vux_send(c, idle, cipher, 1, 11, 0, {}, PayloadFormat::kCbor, out); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "node: invalid state: cannot send in state IDLE");
  EXPECT_EQ(c.phase(), uint64_t{0});
  idle.bootstrap_creator(0);
  Result<node::SentFrame> sent = node::sent_frame(
      [&](OutBuffer& out) { return vux_send(c, idle, cipher, 1, 11, 0, {}, PayloadFormat::kCbor, out); });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(decode_vux_payload(open_sent(cipher, *sent).plaintext, PayloadFormat::kCbor)->rtp_sequence, 2u);
}

// A failing key export comes back with "node: mls: " put before the cipher's own message.
TEST_F(ClientSendTest, SealFailureIsWrappedAsANodeError) {
  ZynClient c;
  cipher.fail_exports("no key");
  Result<node::SentFrame> sent = node::sent_frame([&](OutBuffer& out) {
    return zyn_send(c, node, cipher, 1, SignalType::kJoin, 0, 1, {}, PayloadFormat::kCbor, out);
  });
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "node: mls: testmls: export: no key");
}

// MUTE goes out as code 200 with request id 17, sender 7 from the node, role 2 and args_length 3
// for the three args bytes; the leading 9 is not in the record.
TEST_F(ClientSendTest, Signals) {
  ZynClient c;
  const Bytes args{0xA1, 0x00, 0x04};
  Result<node::SentFrame> sent = node::sent_frame([&](OutBuffer& out) {
    return zyn_send(c, node, cipher, 9, SignalType::kMute, 2, 17, args, PayloadFormat::kFlatBuffers, out);
  });
  ASSERT_TRUE(sent.ok());
  Opened o = open_sent(cipher, *sent);
  EXPECT_EQ(o.env.st, 3);
  EXPECT_EQ(o.env.sid, 703u);
  EXPECT_EQ(o.env.fl, 0x07);
  EXPECT_EQ(o.env.pf, 2);
  Result<ZynSignal> s = decode_zyn_signal(o.plaintext, PayloadFormat::kFlatBuffers);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (ZynSignal{200, 17, 7, 2, 3, args}));
  // The sender enters nothing, but its epoch ties the window.
  EXPECT_EQ(c.window().size(), 0u);
  EXPECT_EQ(c.window().epoch_marker(), uint64_t{5});
}

// Accepting a message at epoch 4 puts one id in the window; the send at epoch 5 empties it. An
// empty body is sent with content_length 0.
TEST_F(ClientSendTest, TextMessages) {
  KwoClient c;
  ASSERT_TRUE(c.accept(encode_kwo_message(KwoMessage{1, 3, 0, 0, 1, 0, 0, {}}, PayloadFormat::kCbor), 4,
                       PayloadFormat::kCbor)
                  .ok());
  ASSERT_EQ(c.window().size(), 1u);
  Result<node::SentFrame> sent = node::sent_frame([&](OutBuffer& out) {
    return kwo_send(c, node, cipher, 9, 42, to_bytes(std::string_view("hi")), PayloadFormat::kCbor, out);
  });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(c.window().size(), 0u);  // the send brought epoch 5
  Opened o = open_sent(cipher, *sent);
  EXPECT_EQ(o.env.st, 2);
  EXPECT_EQ(o.env.sid, 701u);
  EXPECT_EQ(o.env.fl, 0x07);
  EXPECT_EQ(o.env.pf, 0);
  Result<KwoMessage> m = decode_kwo_message(o.plaintext, PayloadFormat::kCbor);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (KwoMessage{42, 7, 0, 0, 1, 0, 2, Bytes{'h', 'i'}}));
  Result<node::SentFrame> empty =
      node::sent_frame([&](OutBuffer& out) { return kwo_send(c, node, cipher, 9, 43, {}, PayloadFormat::kCbor, out); });
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(decode_kwo_message(open_sent(cipher, *empty).plaintext, PayloadFormat::kCbor)->content_length, 0u);
}

}  // namespace
}  // namespace quendrel::clients
