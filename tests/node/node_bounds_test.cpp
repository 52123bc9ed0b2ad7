// What a hostile peer or outsider can make a node keep: receive streams stop
// at their cap, replays under another envelope "sid" leave nothing behind,
// and honest traffic goes on.
#include <gtest/gtest.h>

#include "node/envelope.h"
#include "node/receive.h"
#include "node/send.h"
#include "node_test_support.h"
#include "support/counting_allocator.h"
#include "test_cipher.h"

namespace quendrel::node {
namespace {

using testing::active_node;
using testing::drain;
using testing::TestCipher;

// Node 7 sends, node 3 receives; both at epoch 6 of one group.
struct Pair {
  Node sender = active_node(7, 6);
  Node receiver = active_node(3, 6);
  TestCipher sender_cipher{to_bytes(std::string_view("bounds test group")), 6};
  TestCipher receiver_cipher{to_bytes(std::string_view("bounds test group")), 6};

  FrameEnvelope send(StreamType t) {
    auto sent = t == StreamType::kControl ? send_control(sender, sender_cipher, 0, ControlOpcode::kAck, 0, 1, {})
                                          : send_payload(sender, sender_cipher, 0, t, as_bytes("payload"), 0);
    EXPECT_TRUE(sent.ok());
    return decode_frame(sent->envelope()).value();
  }
  std::string receive(const FrameEnvelope& e) {
    on_wire(receiver, receiver_cipher, encode_frame(e));
    return drain(receiver);
  }
};

bool has(const std::string& events, const char* what) { return events.find(what) != std::string::npos; }

// The measured attack: one genuine control frame sent again and again, only
// its envelope "sid" changed, needs no key. Each copy is refused: no new
// mark, no control event, no memory kept.
TEST(NodeReceiveBounds, AControlFrameUnderAnotherSidIsRefusedAndKeepsNothing) {
  Pair p;
  FrameEnvelope ack = p.send(StreamType::kControl);
  EXPECT_TRUE(has(p.receive(ack), R"("kind":"control")"));

  const int64_t before = quendrel::testing::live_heap_bytes();
  for (uint32_t sid = 1; sid <= 2000; ++sid) {
    ack.sid = sid == 700 ? 70000 : sid;
    const std::string events = p.receive(ack);
    ASSERT_FALSE(has(events, R"("kind":"control")")) << events;
    if (sid == 1) {
      EXPECT_EQ(events,
                R"([{"kind":"error","code":8,"code_hex":"0x0008","class":4,"retryable":false,"fatal":false,)"
                R"("reason":"control from sender 7 on stream 1, not its own 700"}])");
    }
  }
  EXPECT_EQ(quendrel::testing::live_heap_bytes(), before);
  EXPECT_EQ(p.receiver.receive_streams(0), 1u);

  // On its own stream the copy is a replay; the sender's next frame passes.
  ack.sid = 700;
  EXPECT_TRUE(has(p.receive(ack), "st=control sid=700 seq=1 hw=1"));
  EXPECT_TRUE(has(p.receive(p.send(StreamType::kControl)), R"("kind":"control")"));
}

// Payload frames name no sender the node can check, so copies under new
// envelope ids open new streams, up to the cap. Past it a new stream is
// refused before it is opened and leaves nothing; the streams already open,
// the honest one among them, go on; a transition makes room again.
TEST(NodeReceiveBounds, ReceiveStreamsStopAtTheCapAndStateStaysFlat) {
  Pair p;
  FrameEnvelope honest = p.send(StreamType::kAudio);
  EXPECT_TRUE(has(p.receive(honest), "payload_received"));

  // Most copies are entered as the node enters an accepted one (opening
  // 65,535 frames would only make the test slow); the last ones come
  // through the wire, each a new stream with its own mark.
  const int64_t start = quendrel::testing::live_heap_bytes();
  constexpr uint32_t kThroughTheWire = 200;
  for (uint32_t i = 1; i < kMaxReceiveStreamsPerType - kThroughTheWire; ++i)
    p.receiver.set_replay_mark(1, 1000000 + i, 1);
  FrameEnvelope copy = honest;
  for (uint32_t i = kMaxReceiveStreamsPerType - kThroughTheWire; i < kMaxReceiveStreamsPerType; ++i) {
    copy.sid = 1000000 + i;
    ASSERT_TRUE(has(p.receive(copy), R"("kind":"payload_received")"));
    ASSERT_EQ(p.receiver.replay_mark(1, copy.sid), 1u);
  }
  ASSERT_EQ(p.receiver.receive_streams(1), kMaxReceiveStreamsPerType);

  const int64_t at_cap = quendrel::testing::live_heap_bytes();
  // What the marks ask for, 40 bytes a stream; the documented 3.0 MiB adds
  // the allocator's chunk header of each.
  EXPECT_LE(at_cap - start, 40 * static_cast<int64_t>(kMaxReceiveStreamsPerType));
  for (uint32_t i = 0; i < 1000; ++i) {
    copy.sid = 5000000 + i;
    const std::string events = p.receive(copy);
    if (i == 0) {
      EXPECT_EQ(events,
                R"([{"kind":"error","code":8,"code_hex":"0x0008","class":4,"retryable":false,"fatal":false,)"
                R"x("reason":"too many audio streams in this epoch (limit 65536)"}])x");
    }
  }
  EXPECT_EQ(quendrel::testing::live_heap_bytes(), at_cap);
  EXPECT_EQ(p.receiver.receive_streams(1), kMaxReceiveStreamsPerType);
  EXPECT_EQ(p.receiver.replay_mark(1, 5000000), 0u);

  // The honest stream, and the other stream types, are not held up.
  EXPECT_TRUE(has(p.receive(p.send(StreamType::kAudio)), R"("sequence_no":2)"));
  EXPECT_TRUE(has(p.receive(p.send(StreamType::kText)), "payload_received"));

  p.receiver.apply_transition(1);
  p.sender.apply_transition(1);
  (void)p.receiver.take_events();
  EXPECT_EQ(p.receiver.receive_streams(1), 0u);
  copy.ep = 7;
  EXPECT_TRUE(has(p.receive(copy), "payload_received"));
}

// A drained queue keeps its storage for the next frame's events, but only a
// small one: a burst of refusals leaves no storage behind once drained.
TEST(NodeReceiveBounds, ADrainedQueueKeepsSmallStorageOnly) {
  Pair p;
  const Bytes frame = encode_frame(p.send(StreamType::kAudio));
  on_wire(p.receiver, p.receiver_cipher, frame);
  ASSERT_EQ(p.receiver.events().size(), 1u);
  p.receiver.clear_events();
  EXPECT_TRUE(p.receiver.events().empty());
  EXPECT_GE(p.receiver.events().capacity(), 1u);
  EXPECT_LE(p.receiver.events().capacity(), Node::kKeptEventCapacity);

  for (int i = 0; i < 100; ++i) on_wire(p.receiver, p.receiver_cipher, frame);
  ASSERT_EQ(p.receiver.events().size(), 100u);
  EXPECT_TRUE(std::holds_alternative<ErrorRaised>(p.receiver.events().back()));
  p.receiver.clear_events();
  EXPECT_EQ(p.receiver.events().capacity(), 0u);
}

}  // namespace
}  // namespace quendrel::node
