/*
 * Tests the send path, send_payload and send_control, against a Node and a TestCipher. Each test
 * puts a node in some state, sends, and checks the decoded envelope: header fields, the sealed
 * payload and the sequence number. Numbers are counted per (stream type, stream id) and restart at
 * apply_transition. After a transition that follows sealed sends, every send is refused until the
 * cipher's epoch passes the epoch that sealed those numbers. NodeTestAccess writes the node's
 * send_seq_ map directly, so a stream can be put next to its last number.
 */
#include <gtest/gtest.h>

#include "node/control_request.h"
#include "node/envelope.h"
#include "node/send.h"
#include "node_test_support.h"
#include "test_cipher.h"

namespace quendrel::node {
namespace {

using testing::active_node;
using testing::TestCipher;
using testing::test_group_id;

// Every TestCipher here is built from this one secret, so a cipher at a given epoch opens what
// another at that epoch sealed.
Bytes group_secret() { return to_bytes(std::string_view("send test group")); }

// Checks with EXPECT rather than ASSERT, so a failed send or decode is recorded and the calling
// test keeps going; it returns the decoded envelope of the sent frame.
FrameEnvelope sent_envelope(const Result<SentFrame>& sent) {
  EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().message);
  auto e = decode_frame(sent->envelope());
  EXPECT_TRUE(e.ok());
  return e.value();
}

TEST(NodeSend, EachPayloadStreamHasItsIdFlagsAndFormat) {
  struct Case {
    StreamType type;
    uint32_t stream_id;
    uint16_t flags;
    uint8_t format;
  };
  // For node 7 the stream ids are 7 * 100 plus an offset per type: 1 for text, 2 for audio, 3 for
  // signal (and 0 for control, as checked further down).
  const Case cases[] = {
      {StreamType::kAudio, 702, 0x01, 0},
      {StreamType::kText, 701, 0x07, 1},
      {StreamType::kSignal, 703, 0x07, 2},
  };
  for (const Case& c : cases) {
    // The node's epoch and the cipher's are both 6, so the envelope's ep field can be checked
    // against 6.
    Node n = active_node(7, 6);
    TestCipher cipher(group_secret(), 6);
    const Bytes payload = to_bytes(std::string_view("hello"));
    auto sent = send_payload(n, cipher, 0xA1B2C3D4, c.type, payload, c.format);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(sent->tag(), 0xA1B2C3D4u);
    // The tag leads the frame's bytes in little-endian order: 0xA1B2C3D4 is written D4 C3 B2 A1.
    EXPECT_EQ(Bytes(sent->bytes.begin(), sent->bytes.begin() + 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
    const FrameEnvelope e = sent_envelope(sent);
    EXPECT_EQ(e.v, 1);
    const GroupId gid = test_group_id();
    EXPECT_EQ(e.gid, Bytes(gid.begin(), gid.end()));
    EXPECT_EQ(e.ep, 6u);
    EXPECT_EQ(e.tid, 0u);
    EXPECT_EQ(e.st, static_cast<uint8_t>(c.type));
    EXPECT_EQ(e.sid, c.stream_id);
    EXPECT_EQ(e.fl, c.flags);
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.pf, c.format);
    // The sealed size is the plaintext plus the 16-byte ChaCha20-Poly1305 tag, so the 5-byte
    // "hello" gives 21.
    EXPECT_EQ(e.psz, payload.size() + 16);
    ASSERT_EQ(e.pl.size(), payload.size() + 16);
    // The payload is sealed under the stream type and the frame's number.
    auto opened = cipher.open(e.st, e.seq, e.pl);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value(), payload);
    // TestCipher builds its nonce from the sequence number, so opening under the next number must
    // fail.
    EXPECT_FALSE(cipher.open(e.st, e.seq + 1, e.pl).ok());
  }
}

TEST(NodeSend, StreamIdsWrapInThirtyTwoBits) {
  // 42949673 * 100 = 4294967300, which is past 2^32; the unsigned literal product wraps the same
  // way as the stream id does.
  EXPECT_EQ(stream_id_of(42949673, StreamType::kControl), 42949673u * 100u);
  EXPECT_EQ(stream_id_of(42949673, StreamType::kControl), 4u);  // 4294967300 mod 2^32
  // The same wrapped base of 4, plus 3 for the signal stream.
  EXPECT_EQ(stream_id_of(42949673, StreamType::kSignal), 7u);
}

TEST(NodeSend, NumbersRiseByOneAndRestartOnlyAfterAnAppliedTransition) {
  Node n = active_node(2);
  TestCipher cipher(group_secret());
  // Sends an empty payload on stream t and returns the sequence number it drew.
  auto seq_of_next = [&](StreamType t) { return sent_envelope(send_payload(n, cipher, 0, t, {}, 0)).seq; };
  EXPECT_EQ(seq_of_next(StreamType::kAudio), 1u);
  EXPECT_EQ(seq_of_next(StreamType::kAudio), 2u);
  EXPECT_EQ(seq_of_next(StreamType::kText), 1u);
  // Setting the epoch directly is not a transition: the audio counter goes on from 2 to 3.
  n.set_epoch(0);
  EXPECT_EQ(seq_of_next(StreamType::kAudio), 3u);
  n.apply_transition(4);
  // The old numbers 1 to 3 were sealed at cipher epoch 0. Without moving the cipher past 0, these
  // sends would be refused as waiting for a merge.
  cipher.set_epoch(1);
  for (StreamType t : {StreamType::kAudio, StreamType::kText}) {
    const FrameEnvelope e = sent_envelope(send_payload(n, cipher, 0, t, {}, 0));
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.ep, 1u);
    // The node's epoch went from 0 to 1, and the envelope carries the applied transition's id.
    EXPECT_EQ(e.tid, 4u);
  }
}

// The table also covers the failing states, so it shows that only these three states send.
TEST(NodeSend, OnlyEstablishingActiveAndResyncingMaySend) {
  struct Case {
    void (*enter)(Node&);
    const char* error;  // empty when the send goes through
  };
  const Case cases[] = {
      {[](Node&) {}, "invalid state: cannot send in state IDLE"},
      {[](Node& n) { n.set_state(NodeState::kConnecting); }, "invalid state: cannot send in state CONNECTING"},
      {[](Node& n) {
         n.set_state(NodeState::kConnecting);
         n.set_state(NodeState::kEstablishingGroup);
       },
       ""},
      {[](Node& n) { n.bootstrap_creator(0); }, ""},
      {[](Node& n) {
         n.bootstrap_creator(0);
         n.set_state(NodeState::kResyncing);
       },
       ""},
      {[](Node& n) { n.set_state(NodeState::kFailed); }, "invalid state: cannot send in state FAILED"},
  };
  for (const Case& c : cases) {
    Node n(3, test_group_id());
    c.enter(n);
    TestCipher cipher(group_secret());
    auto sent = send_payload(n, cipher, 0, StreamType::kSignal, {}, 0);
    // An empty error string marks a state that must send.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(sent.ok()) << node_state_name(n.state());
      continue;
    }
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, c.error);
    // A refused send draws no number.
    EXPECT_EQ(n.next_send_seq(StreamType::kSignal, 303), 1u);
  }
}

TEST(NodeSend, AFailedSealConsumesItsNumber) {
  Node n = active_node(5);
  TestCipher cipher(group_secret());
  cipher.fail_exports("group inactive");
  auto sent = send_payload(n, cipher, 0, StreamType::kAudio, {}, 0);
  ASSERT_FALSE(sent.ok());
  // The send path prefixes "mls: " to the cipher's own "testmls: export: " error.
  EXPECT_EQ(sent.error().message, "mls: testmls: export: group inactive");
  cipher.fail_exports(std::nullopt);
  // The failed seal still took number 1, so the next good send carries 2.
  EXPECT_EQ(sent_envelope(send_payload(n, cipher, 0, StreamType::kAudio, {}, 0)).seq, 2u);
}

}  // namespace

// A stream at its last number, which no test can reach by sending.
struct NodeTestAccess {
  // Stores seq as the stream's last sent number; the next send on that stream draws seq + 1.
  static void set_last_sent(Node& n, StreamType t, uint32_t stream_id, uint32_t seq) {
    n.send_seq_[Node::stream_key(static_cast<uint8_t>(t), stream_id)] = seq;
  }
};

namespace {

TEST(NodeSend, AStreamRefusesToSendPastItsLastNumber) {
  Node n = active_node(7);
  TestCipher cipher(group_secret());
  // 702 is node 7's audio stream, and 4294967294 is one below the uint32_t maximum.
  NodeTestAccess::set_last_sent(n, StreamType::kAudio, 702, 4294967294u);
  // The maximum, 4294967295, is still sent.
  EXPECT_EQ(sent_envelope(send_payload(n, cipher, 0, StreamType::kAudio, {}, 0)).seq, 4294967295u);
  // The refusal repeats on a second try: the counter neither wraps to 0 nor moves.
  for (int i = 0; i < 2; ++i) {
    auto sent = send_payload(n, cipher, 0, StreamType::kAudio, {}, 0);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message,
              "invalid state: sequence numbers of the audio stream 702 are used up until the next transition");
  }
  // The node's other streams go on; a transition with a new group epoch
  // starts the stream again.
  EXPECT_EQ(sent_envelope(send_payload(n, cipher, 0, StreamType::kText, {}, 0)).seq, 1u);
  // Number 4294967295 was sealed at cipher epoch 0, so after the transition the cipher must move
  // past 0 before audio sends again from 1.
  n.apply_transition(1);
  cipher.set_epoch(1);
  EXPECT_EQ(sent_envelope(send_payload(n, cipher, 0, StreamType::kAudio, {}, 0)).seq, 1u);
}

// Between a node's transition and the merge of its commit the numbers start
// again at 1 while the group still seals with the old epoch's key: every send
// of that window is refused, without using a number, and the first send
// after the merge carries 1.
TEST(NodeSend, AfterATransitionSendsWaitForANewGroupEpoch) {
  Node n = active_node(7);
  // The cipher starts at epoch 6, so the first control frame is sealed under epoch 6's key.
  TestCipher cipher(group_secret(), 6);
  const FrameEnvelope before = sent_envelope(send_control(n, cipher, 0, ControlOpcode::kAck, 0, 1, {}));
  EXPECT_EQ(before.seq, 1u);
  n.apply_transition(1);
  const char* refused =
      "invalid state: sequence numbers restarted at a transition, but the group is at epoch 6, not past epoch 6 "
      "whose key sealed the numbers before: merge the commit first";
  // Control and payload sends are held back alike, with the same message.
  for (StreamType t : {StreamType::kControl, StreamType::kAudio}) {
    auto sent = t == StreamType::kControl ? send_control(n, cipher, 0, ControlOpcode::kAck, 0, 1, {})
                                          : send_payload(n, cipher, 0, t, {}, 0);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, refused);
  }
  // Another transition before the merge keeps the wait.
  n.apply_transition(2);
  // The wait is still against epoch 6, since nothing has been sealed since.
  EXPECT_FALSE(send_payload(n, cipher, 0, StreamType::kAudio, {}, 0).ok());

  // Any epoch past 6 lifts the wait; 7 plays the merged commit.
  cipher.set_epoch(7);
  const FrameEnvelope after = sent_envelope(send_control(n, cipher, 0, ControlOpcode::kAck, 0, 1, {}));
  EXPECT_EQ(after.seq, 1u);
  // The request bytes and the number 1 are the same as before, but TestCipher's key depends on the
  // epoch, so the sealed payload differs.
  EXPECT_NE(after.pl, before.pl);  // the same request, under the new key
  EXPECT_EQ(sent_envelope(send_payload(n, cipher, 0, StreamType::kAudio, {}, 0)).seq, 1u);

  // The next transition waits for a group epoch past 7.
  n.apply_transition(3);
  // Frames were sealed at epoch 7, so epoch 7 no longer suffices after this transition.
  EXPECT_FALSE(send_payload(n, cipher, 0, StreamType::kAudio, {}, 0).ok());
  cipher.set_epoch(8);
  EXPECT_TRUE(send_payload(n, cipher, 0, StreamType::kAudio, {}, 0).ok());
}

// Only a run that sealed something holds the next one back, and setting the
// node's epoch (to any number, the group's or not) holds nothing back.
TEST(NodeSend, NothingElseHoldsSendsBack) {
  Node fresh = active_node(7);
  TestCipher cipher(group_secret(), 6);
  // No frame was sealed before this transition, so the restart at 1 needs no new cipher epoch.
  fresh.apply_transition(1);
  EXPECT_EQ(sent_envelope(send_payload(fresh, cipher, 0, StreamType::kAudio, {}, 0)).seq, 1u);

  // The node is at epoch 40 while the cipher is at 6; no check ties the two together.
  Node n = active_node(7, 40);  // the node's epoch need not be the group's
  EXPECT_EQ(sent_envelope(send_payload(n, cipher, 0, StreamType::kAudio, {}, 0)).seq, 1u);
  n.set_epoch(41);
  // set_epoch does not restart the counter: the second audio frame carries 2.
  EXPECT_EQ(sent_envelope(send_payload(n, cipher, 0, StreamType::kAudio, {}, 0)).seq, 2u);
}

TEST(NodeSendControl, TheRequestNamesTheBareNodeIdAndTheEnvelopeTheStream) {
  Node n = active_node(7);
  // Makes 3 the last applied transition id, so it differs from the 11 the request names.
  n.apply_transition(3);
  TestCipher cipher(group_secret(), 1);
  const Bytes args{0xA1, 0x00, 0xF5};
  const FrameEnvelope e = sent_envelope(send_control(n, cipher, 9, ControlOpcode::kPrepareTransition, 11, 42, args));
  EXPECT_EQ(e.st, 0);
  // 700 is node 7's control stream: 7 * 100 plus offset 0.
  EXPECT_EQ(e.sid, 700u);
  EXPECT_EQ(e.tid, 3u);  // the last applied transition, not the request's
  EXPECT_EQ(e.fl, 0x1B);
  EXPECT_EQ(e.pf, 0);
  auto opened = cipher.open(e.st, e.seq, e.pl);
  ASSERT_TRUE(opened.ok());
  auto r = decode_control(opened.value());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->op, 1);
  EXPECT_EQ(r->rid, 42u);
  // Inside the request, sid is the bare node id 7, not the stream id 700.
  EXPECT_EQ(r->sid, 7u);
  EXPECT_EQ(r->tid, 11u);
  // alen matches the three bytes of args.
  EXPECT_EQ(r->alen, 3u);
  EXPECT_EQ(r->args, args);
}

TEST(NodeSendControl, FlagsByOpcodeAndEmptyArgs) {
  for (uint16_t op = 1; op <= 10; ++op) {
    Node n = active_node(1);
    TestCipher cipher(group_secret());
    const FrameEnvelope e = sent_envelope(send_control(n, cipher, 0, static_cast<ControlOpcode>(op), 0, 0, {}));
    // Opcodes 1 to 3 carry flags 0x1B; the rest carry 0x0B, which lacks bit 0x10.
    EXPECT_EQ(e.fl, op <= 3 ? 0x1B : 0x0B) << op;
    // Stream type 0 is control, the type these frames were sealed under.
    auto r = decode_control(cipher.open(0, e.seq, e.pl).value());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->alen, 0u);
    EXPECT_TRUE(r->args.empty());
  }
}

TEST(NodeSendControl, PrepareAndAbortBookkeepingStandsEvenWhenTheSendIsRefused) {
  Node n(1, test_group_id());  // IDLE: every send is refused
  TestCipher cipher(group_secret());
  // The prepare is recorded before the state check refuses the send.
  auto sent = send_control(n, cipher, 0, ControlOpcode::kPrepareTransition, 8, 0, {});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message, "invalid state: cannot send in state IDLE");
  EXPECT_EQ(n.pending_transition_id(), 8u);
  EXPECT_FALSE(n.prepare_owner().has_value());  // a sent prepare claims no ownership

  (void)send_control(n, cipher, 0, ControlOpcode::kExecuteTransition, 8, 0, {});
  EXPECT_EQ(n.pending_transition_id(), 8u);  // sending execute applies nothing
  EXPECT_EQ(n.epoch(), 0u);
  (void)send_control(n, cipher, 0, ControlOpcode::kAbortTransition, 99, 0, {});
  // The abort names tid 99, not the pending 8, and still clears it.
  EXPECT_EQ(n.pending_transition_id(), 0u);  // whatever tid the abort names
}

}  // namespace
}  // namespace quendrel::node
