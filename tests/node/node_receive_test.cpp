/*
 * Drives a receiving node with frames from a sending node of the same group and epoch, then checks
 * the JSON events that on_wire queues, the node's state and the per-stream replay marks. Frames
 * are sent, decoded, changed one field at a time, re-encoded and delivered. This pins the order of
 * the early checks (decode, version, group id, epoch, payload size, stream type) and shows that a
 * stream's mark rises only once its frame has opened. drain and take_events empty the queue
 * between steps, so each expectation sees only the events of one delivery.
 */
#include <gtest/gtest.h>

#include <functional>

#include "node/control_request.h"
#include "node/envelope.h"
#include "node/receive.h"
#include "node/send.h"
#include "node_test_support.h"
#include "test_cipher.h"

namespace quendrel::node {
namespace {

using testing::active_node;
using testing::drain;
using testing::state_changed;
using testing::TestCipher;
using testing::test_group_id;

// Builds one error object in events_to_json's key order, with code_hex from %04X (8 gives 0x0008).
// reason is inserted exactly as given, so it suits only reasons that need no JSON escaping.
std::string error_event(int code, int cls, bool retryable, bool fatal, const std::string& reason) {
  // Eight bytes hold "0x", four digits and the terminator for any code up to 0xFFFF. snprintf cuts
  // a longer result to fit.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04X", code);
  return R"({"kind":"error","code":)" + std::to_string(code) + R"(,"code_hex":")" + hex +
         R"(","class":)" + std::to_string(cls) + R"(,"retryable":)" + (retryable ? "true" : "false") +
         R"(,"fatal":)" + (fatal ? "true" : "false") + R"(,"reason":")" + reason + R"("})";
}

// Two members of one group at epoch 6: the sender is node 7, the receiver
// node 3, each with its own cipher over the same group secret.
struct Pair {
  Node sender = active_node(7, 6);
  Node receiver = active_node(3, 6);
  // Both ciphers come from the same secret at epoch 6, the nodes' epoch, so frames the sender
  // seals open at the receiver.
  TestCipher sender_cipher{to_bytes(std::string_view("receive test group")), 6};
  TestCipher receiver_cipher{to_bytes(std::string_view("receive test group")), 6};

  // format comes back as the event's codec. The envelope is copied into Bytes so the caller can
  // keep it after sent is gone.
  Bytes send(StreamType t, std::string_view text, uint8_t format = 0) {
    auto sent = send_payload(sender, sender_cipher, 0, t, as_bytes(text), format);
    EXPECT_TRUE(sent.ok());
    return to_bytes(sent->envelope());
  }
  // Delivers the frame, then drains, so each call returns only the events this one frame produced,
  // as a JSON array.
  std::string receive(ByteView envelope) {
    on_wire(receiver, receiver_cipher, envelope);
    return drain(receiver);
  }
};

// value() is taken without a check because every caller passes bytes the node's own encoder wrote.
FrameEnvelope decoded(ByteView bytes) { return decode_frame(bytes).value(); }

// Sender 7's streams are audio 702, text 701 and signal 703, each numbered from 1. Audio carries
// flags 1, text and signal carry 7, and the format argument comes back as codec.
TEST(NodeReceive, PayloadsOnEveryStreamAreReportedWithTheirFields) {
  Pair p;
  EXPECT_EQ(p.receive(p.send(StreamType::kAudio, "hello")),
            R"([{"kind":"payload_received","stream_type":"audio","stream_type_code":1,"stream_id":702,)"
            R"("sequence_no":1,"flags":1,"codec":0,"plaintext_b64":"aGVsbG8="}])");
  EXPECT_EQ(p.receive(p.send(StreamType::kText, "hi", 1)),
            R"([{"kind":"payload_received","stream_type":"text","stream_type_code":2,"stream_id":701,)"
            R"("sequence_no":1,"flags":7,"codec":1,"plaintext_b64":"aGk="}])");
  EXPECT_EQ(p.receive(p.send(StreamType::kSignal, "", 2)),
            R"([{"kind":"payload_received","stream_type":"signal","stream_type_code":3,"stream_id":703,)"
            R"("sequence_no":1,"flags":7,"codec":2,"plaintext_b64":""}])");
  EXPECT_EQ(p.receive(p.send(StreamType::kAudio, "abc")),
            R"([{"kind":"payload_received","stream_type":"audio","stream_type_code":1,"stream_id":702,)"
            R"("sequence_no":2,"flags":1,"codec":0,"plaintext_b64":"YWJj"}])");
  // replay_mark takes the stream type code and the stream id. Audio stands at 2 after two accepted
  // frames, text at 1.
  EXPECT_EQ(p.receiver.replay_mark(1, 702), 2u);
  EXPECT_EQ(p.receiver.replay_mark(2, 701), 1u);
}

TEST(NodeReceive, AnUndecodableFrameIsAPolicyViolation) {
  Pair p;
  // Three short inputs that do not decode. Each must give exactly one error, code 8 class 4, whose
  // reason is the decoder's text after a fixed prefix, and the node must stay ACTIVE.
  for (const Bytes& junk : {Bytes{}, Bytes{0xA1}, Bytes{0x01}}) {
    on_wire(p.receiver, p.receiver_cipher, junk);
    auto events = p.receiver.take_events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = std::get<ErrorRaised>(events[0]);
    EXPECT_EQ(e.code, 8);
    EXPECT_EQ(e.error_class, 4);
    EXPECT_FALSE(e.retryable);
    EXPECT_FALSE(e.fatal);
    // rfind from position 0 matches only a prefix at the very start.
    EXPECT_EQ(e.reason.rfind("frame decode: CBOR decode: ", 0), 0u) << e.reason;
  }
  EXPECT_EQ(p.receiver.state(), NodeState::kActive);
}

struct CheckCase {
  const char* name;
  std::function<void(FrameEnvelope&)> alter;
  // The whole event array expected from delivering the altered frame.
  std::string expected;
  NodeState after;
};

// Each check of the table refuses a genuine audio frame that one field was
// changed in (the header is not sealed, so the payload still opens); a frame
// with several faults is refused by the first check only.
TEST(NodeReceive, TheChecksRefuseInTheirOrderWithTheirEvents) {
  // The size error's reason is a fixed prefix joined to the same mismatch text that
  // control-request decoding uses.
  const std::string policy_size =
      error_event(8, 4, false, false, "payload size: payload_size/content_length/args_length mismatch");
  // The version and group errors carry their fatal flag, but a frame that
  // anyone can write moves no node to FAILED.
  const CheckCase cases[] = {
      {"version 2", [](FrameEnvelope& e) { e.v = 2; }, "[" + error_event(1, 5, false, true, "version != 1") + "]",
       NodeState::kActive},
      {"version before every other fault",
       [](FrameEnvelope& e) {
         // Version, group, epoch and stream type are all wrong, yet only the version error is
         // reported, so checking stops at the first failure.
         e.v = 0;
         e.gid.clear();
         e.ep = 1;
         e.st = 9;
       },
       "[" + error_event(1, 5, false, true, "version != 1") + "]", NodeState::kActive},
      {"foreign group", [](FrameEnvelope& e) { e.gid[15] ^= 1; }, "[" + error_event(2, 3, false, true, "group_id") + "]",
       NodeState::kActive},
      {"short group id padded with zeros", [](FrameEnvelope& e) { e.gid.resize(15); },
       "[" + error_event(2, 3, false, true, "group_id") + "]", NodeState::kActive},
      {"stale epoch before size and stream faults",
       [](FrameEnvelope& e) {
         // The stale epoch is reported ahead of the size and stream faults, and it also moves the
         // ACTIVE node to RESYNCING, queued after the error.
         e.ep = 5;
         e.psz = 0;
         e.st = 4;
       },
       "[" + error_event(3, 3, true, false, "got 5, expected 6") + "," + state_changed("ACTIVE", "RESYNCING") + "]",
       NodeState::kResyncing},
      {"epoch at full width", [](FrameEnvelope& e) { e.ep = 18446744073709551615u; },
       "[" + error_event(3, 3, true, false, "got 18446744073709551615, expected 6") + "," +
           state_changed("ACTIVE", "RESYNCING") + "]",
       NodeState::kResyncing},
      {"size mismatch", [](FrameEnvelope& e) { e.psz += 1; }, "[" + policy_size + "]", NodeState::kActive},
      {"size mismatch before stream type",
       [](FrameEnvelope& e) {
         // With psz 0 and stream type 200, the size error is the one reported, so size is checked
         // before stream type.
         e.psz = 0;
         e.st = 200;
       },
       "[" + policy_size + "]", NodeState::kActive},
      {"unknown stream type", [](FrameEnvelope& e) { e.st = 4; },
       "[" + error_event(8, 4, false, false, "unknown stream_type") + "]", NodeState::kActive},
      {"transition-bound frame with another tid",
       [](FrameEnvelope& e) {
         // fl 0x11 keeps audio's flag 1 and adds the bit that binds the frame to a transition. A
         // tid of 9 against the receiver's last transition, 0, is refused with code 4.
         e.fl = 0x11;
         e.tid = 9;
       },
       "[" + error_event(4, 3, true, false, "got tid=9, expected 0") + "]", NodeState::kActive},
      {"replayed number", [](FrameEnvelope& e) { e.seq = 0; },
       "[" + error_event(5, 2, false, false, "st=audio sid=702 seq=0 hw=0") + "]", NodeState::kActive},
      {"tampered payload", [](FrameEnvelope& e) { e.pl[0] ^= 0x80; },
       "[" + error_event(6, 2, true, false, "aead open: aead: authentication failed") + "]", NodeState::kActive},
      {"tampered tag", [](FrameEnvelope& e) { e.pl.back() ^= 1; },
       "[" + error_event(6, 2, true, false, "aead open: aead: authentication failed") + "]", NodeState::kActive},
      {"opened under another stream type's key", [](FrameEnvelope& e) { e.st = 2; },
       "[" + error_event(6, 2, true, false, "aead open: aead: authentication failed") + "]", NodeState::kActive},
  };
  for (const CheckCase& c : cases) {
    // A fresh pair for each case keeps marks, events and state from carrying over between cases.
    Pair p;
    FrameEnvelope e = decoded(p.send(StreamType::kAudio, "payload"));
    c.alter(e);
    EXPECT_EQ(p.receive(encode_frame(e)), c.expected) << c.name;
    EXPECT_EQ(p.receiver.state(), c.after) << c.name;
    // A refused frame raises no mark: the genuine frame is still taken.
    EXPECT_EQ(p.receiver.replay_mark(e.st, e.sid), 0u) << c.name;
  }
}

TEST(NodeReceive, GroupIdBytesAfterTheSixteenthAreNotLookedAt) {
  Pair p;
  FrameEnvelope e = decoded(p.send(StreamType::kAudio, "x"));
  // A 17-byte group id is taken, while the 15-byte one in the table is refused, so only the first
  // sixteen bytes are compared.
  e.gid.push_back(0x55);
  EXPECT_NE(p.receive(encode_frame(e)).find("payload_received"), std::string::npos);
}

// Only an ACTIVE node resyncs on another epoch; every other state stays.
TEST(NodeReceive, AStaleEpochMovesOnlyAnActiveNode) {
  struct Case {
    void (*enter)(Node&);
    std::string after_error;  // the state change queued after the error, if any
    NodeState after;
  };
  const Case cases[] = {
      {[](Node&) {}, "," + state_changed("ACTIVE", "RESYNCING"), NodeState::kResyncing},
      {[](Node& n) { n.set_state(NodeState::kResyncing); }, "", NodeState::kResyncing},
      {[](Node& n) { n.set_state(NodeState::kFailed); }, "", NodeState::kFailed},
  };
  for (const Case& c : cases) {
    Pair p;
    // take_events clears whatever entering the state queued, so the drain below sees only this
    // delivery's events.
    c.enter(p.receiver);
    (void)p.receiver.take_events();
    FrameEnvelope e = decoded(p.send(StreamType::kText, "t"));
    // Epoch 7 is newer than the receiver's 6, and it is refused just as an older one would be:
    // code 3, retryable.
    e.ep = 7;
    EXPECT_EQ(p.receive(encode_frame(e)),
              "[" + error_event(3, 3, true, false, "got 7, expected 6") + c.after_error + "]");
    EXPECT_EQ(p.receiver.state(), c.after);
  }

  // A node built directly rather than through active_node stays IDLE at epoch 0. The epoch-6 frame
  // is refused as stale but does not move it.
  Node idle(3, test_group_id());
  TestCipher cipher(to_bytes(std::string_view("receive test group")), 0);
  Pair p;
  on_wire(idle, cipher, p.send(StreamType::kText, "t"));
  EXPECT_EQ(drain(idle), "[" + error_event(3, 3, true, false, "got 6, expected 0") + "]");
  EXPECT_EQ(idle.state(), NodeState::kIdle);
}

TEST(NodeReceive, AFailedNodeStillReceivesAndReportsFatalFaults) {
  Pair p;
  p.receiver.set_state(NodeState::kFailed);
  (void)p.receiver.take_events();
  // A FAILED receiver still delivers payloads. The fatal-flagged group error below is reported,
  // and no state change follows it.
  EXPECT_NE(p.receive(p.send(StreamType::kAudio, "a")).find("payload_received"), std::string::npos);
  FrameEnvelope e = decoded(p.send(StreamType::kAudio, "a"));
  e.gid[0] ^= 1;
  EXPECT_EQ(p.receive(encode_frame(e)), "[" + error_event(2, 3, false, true, "group_id") + "]");
}

// A frame anyone can build (no key) with a wrong version or another group's
// id: the node stays ACTIVE, sends on, and takes its group's frames.
TEST(NodeReceive, AForgedHeaderDoesNotStopAMember) {
  Pair p;
  // The unary plus turns each captureless lambda into a function pointer, so both form one
  // initializer_list of a single type.
  for (auto alter : {+[](FrameEnvelope& e) { e.v = 9; }, +[](FrameEnvelope& e) { e.gid.assign(16, 0x77); }}) {
    FrameEnvelope forged;
    forged.v = 1;
    forged.gid.assign(p.receiver.group_id().begin(), p.receiver.group_id().end());
    forged.ep = 6;
    forged.st = 1;
    forged.sid = 702;
    forged.seq = 1;
    // Sixteen zero bytes with a matching psz pass the size check, so only the changed version or
    // group id decides the outcome.
    forged.pl = Bytes(16, 0);
    forged.psz = 16;
    alter(forged);
    // Whatever error is queued, no state_changed may appear.
    EXPECT_EQ(p.receive(encode_frame(forged)).find("state_changed"), std::string::npos);
    EXPECT_EQ(p.receiver.state(), NodeState::kActive);
  }
  // Afterwards the receiver still takes a genuine frame and can still send.
  EXPECT_NE(p.receive(p.send(StreamType::kAudio, "a")).find("payload_received"), std::string::npos);
  EXPECT_TRUE(send_payload(p.receiver, p.receiver_cipher, 0, StreamType::kAudio, {}, 0).ok());
}

TEST(NodeReceive, ReplaysAndTheMarkOfEachStream) {
  Pair p;
  // All three frames are sealed before any is delivered, so they can arrive out of order.
  const Bytes first = p.send(StreamType::kAudio, "1");
  const Bytes second = p.send(StreamType::kAudio, "2");
  const Bytes third = p.send(StreamType::kAudio, "3");
  // Delivering the second frame first sets the mark to 2. The first (1 < 2) and the second again
  // (2 = 2) are then refused, while the third (3 > 2) passes.
  EXPECT_NE(p.receive(second).find("payload_received"), std::string::npos);
  // An older number than the mark, and the mark itself, are both replays.
  EXPECT_EQ(p.receive(first), "[" + error_event(5, 2, false, false, "st=audio sid=702 seq=1 hw=2") + "]");
  EXPECT_EQ(p.receive(second), "[" + error_event(5, 2, false, false, "st=audio sid=702 seq=2 hw=2") + "]");
  EXPECT_NE(p.receive(third).find(R"("sequence_no":3)"), std::string::npos);
  // Another stream of the same sender has its own mark.
  EXPECT_NE(p.receive(p.send(StreamType::kText, "t")).find("payload_received"), std::string::npos);
}

TEST(NodeReceive, AFrameThatDoesNotOpenLeavesTheMarkForTheGenuineOne) {
  Pair p;
  const Bytes genuine = p.send(StreamType::kSignal, "sig");
  FrameEnvelope forged = decoded(genuine);
  // Flipping one bit of the sealed payload makes the open fail. The signal stream 703 keeps mark
  // 0, so the genuine frame with sequence 1 still passes and raises the mark to 1.
  forged.pl[3] ^= 0x01;
  EXPECT_NE(p.receive(encode_frame(forged)).find("aead open"), std::string::npos);
  EXPECT_EQ(p.receiver.replay_mark(3, 703), 0u);
  EXPECT_NE(p.receive(genuine).find("payload_received"), std::string::npos);
  EXPECT_EQ(p.receiver.replay_mark(3, 703), 1u);
}

// A control request refused after its frame opened has used its sequence
// number: the same frame delivered again is a replay, and what "retryable"
// leaves the sender is a new frame.
TEST(NodeReceive, AControlRequestRefusedAfterOpeningRaisesItsMark) {
  struct Case {
    const char* name;
    uint16_t op;
    std::string refusal;
  };
  const Case cases[] = {
      {"execute with nothing pending", static_cast<uint16_t>(ControlOpcode::kExecuteTransition),
       error_event(4, 3, true, false, "control tid=1 not valid for ExecuteTransition (last=0, pending=0)")},
      {"unknown opcode", 11, error_event(8, 4, false, false, "unknown opcode")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The request names transition 1 while none is pending, or carries opcode 11, past the ten
    // known ones. In both cases the frame opens first and is refused afterwards.
    ControlRequest r;
    r.op = c.op;
    r.rid = 1;
    r.sid = 7;
    r.tid = 1;
    // The encoded request is sent as the payload of control stream 700 through node_send, so its
    // opcode goes out exactly as set.
    auto sent = node_send(p.sender, p.sender_cipher, 0, StreamType::kControl, 700, 0, encode_control(r), 0);
    ASSERT_TRUE(sent.ok());
    const Bytes refused = to_bytes(sent->envelope());
    EXPECT_EQ(p.receive(refused), "[" + c.refusal + "]");
    // The mark of control stream 700 is 1 even though the request was refused, because the refusal
    // came after the open.
    EXPECT_EQ(p.receiver.replay_mark(0, 700), 1u);

    // Even once the transition it named is pending, the frame stays spent.
    sent = send_control(p.sender, p.sender_cipher, 0, ControlOpcode::kPrepareTransition, 1, 2, {});
    EXPECT_NE(p.receive(to_bytes(sent->envelope())).find("PREPARE_TRANSITION"), std::string::npos);
    // Transition 1 is now pending, yet the refused frame's sequence 1 is below the mark of 2, so
    // it is refused as a replay.
    EXPECT_EQ(p.receive(refused), "[" + error_event(5, 2, false, false, "st=control sid=700 seq=1 hw=2") + "]");
    sent = send_control(p.sender, p.sender_cipher, 0, ControlOpcode::kExecuteTransition, 1, 3, {});
    // A new frame executing transition 1 is accepted and queues epoch_advanced.
    EXPECT_NE(p.receive(to_bytes(sent->envelope())).find("epoch_advanced"), std::string::npos);
  }
}

// The envelope's stream id is not sealed, and all members' frames of a
// stream type open under one key: a copy of node 7's audio frame relabelled
// onto node 5's audio stream opens as node 5's, and spends node 5's numbers
// up to the copied one.
TEST(NodeReceive, AFrameRelabelledOntoAnotherMembersStreamTakesItsNumbers) {
  Pair p;
  Node other = active_node(5, 6);
  TestCipher other_cipher{to_bytes(std::string_view("receive test group")), 6};
  Bytes copied;
  // Three sends leave copied holding the frame with sequence 3.
  for (int i = 0; i < 3; ++i) copied = p.send(StreamType::kAudio, "from seven");
  FrameEnvelope relabelled = decoded(copied);
  // Node 5's audio stream is 502, so the copy is refiled under that id.
  relabelled.sid = 502;
  EXPECT_EQ(p.receive(encode_frame(relabelled)),
            R"([{"kind":"payload_received","stream_type":"audio","stream_type_code":1,"stream_id":502,)"
            R"("sequence_no":3,"flags":1,"codec":0,"plaintext_b64":"ZnJvbSBzZXZlbg=="}])");

  // With node 5's mark now at 3, its own frames 1 to 3 are refused as replays, and its fourth
  // passes.
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    auto own = send_payload(other, other_cipher, 0, StreamType::kAudio, as_bytes("from five"), 0);
    EXPECT_EQ(p.receive(own->envelope()),
              "[" + error_event(5, 2, false, false, "st=audio sid=502 seq=" + std::to_string(seq) + " hw=3") + "]");
  }
  auto fourth = send_payload(other, other_cipher, 0, StreamType::kAudio, as_bytes("from five"), 0);
  EXPECT_NE(p.receive(fourth->envelope()).find(R"("stream_id":502,"sequence_no":4)"), std::string::npos);
  // Node 7's own stream never saw the copy.
  EXPECT_EQ(p.receiver.replay_mark(1, 702), 0u);
}

TEST(NodeReceive, TheTransitionBitBindsOnlyPayloadStreams) {
  Pair p;
  p.receiver.apply_transition(4);
  p.sender.apply_transition(4);
  // Applying the transition moves both nodes from epoch 6 to 7, so both ciphers follow to keep
  // opening. The receiver's last transition becomes 4.
  p.receiver_cipher.set_epoch(7);
  p.sender_cipher.set_epoch(7);
  (void)p.receiver.take_events();
  // Bound to the receiver's own last transition: accepted.
  FrameEnvelope bound = decoded(p.send(StreamType::kAudio, "a"));
  // With the transition bit set, the tid the sender wrote must equal the receiver's last
  // transition, and the flags then read 17.
  bound.fl = 0x11;
  EXPECT_NE(p.receive(encode_frame(bound)).find(R"("flags":17)"), std::string::npos);

  auto ack = send_control(p.sender, p.sender_cipher, 0, ControlOpcode::kAck, 0, 0, {});
  ASSERT_TRUE(ack.ok());
  FrameEnvelope control = decoded(ack->envelope());
  control.fl = 0x11;
  // A control frame with the same bit and tid 99 is still delivered, so the transition check
  // applies only to payload stream types.
  control.tid = 99;
  EXPECT_NE(p.receive(encode_frame(control)).find(R"("kind":"control")"), std::string::npos);
}

TEST(NodeReceive, AnUnknownFormatIsReportedAsCbor) {
  Pair p;
  FrameEnvelope e = decoded(p.send(StreamType::kText, "t"));
  // pf 7 names no known format, yet the payload is delivered with codec 0, the same code that
  // format 0 gives.
  e.pf = 7;
  EXPECT_NE(p.receive(encode_frame(e)).find(R"("codec":0,)"), std::string::npos);
}

}  // namespace
}  // namespace quendrel::node
