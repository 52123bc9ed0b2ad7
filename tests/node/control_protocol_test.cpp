/*
 * Feeds encoded control requests to on_control on a node and checks two things: the exact JSON
 * event list that drain returns, and the node's transition state afterwards. request encodes a
 * ControlRequest, while control_event and tid_error build the expected events character for
 * character, so field order and spelling must match the node's output exactly. Each test starts
 * from a fresh active_node, and take_events clears events left by setup so drain sees only the
 * request's effect. The cases cover prepare ownership, tid checks on the four transition opcodes,
 * execute, abort, the digest response, coordinator claims, the remaining opcodes and undecodable
 * input.
 */
#include <gtest/gtest.h>

#include "node/control_request.h"
#include "node/receive.h"
#include "node_test_support.h"

namespace quendrel::node {
namespace {

using testing::active_node;
using testing::drain;
using testing::state_changed;

// alen is taken from args so the encoding is consistent. The undecodable-request test builds a
// mismatched request by hand instead.
Bytes request(uint16_t op, uint32_t sid, uint32_t tid, Bytes args = {}, uint32_t rid = 1) {
  ControlRequest r;
  r.op = op;
  r.rid = rid;
  r.sid = sid;
  r.tid = tid;
  r.alen = static_cast<uint32_t>(args.size());
  r.args = std::move(args);
  return encode_control(r);
}

// args_b64 is inserted verbatim, so it must already be the base64 text the node emits.
std::string control_event(uint32_t from, const char* name, uint16_t op, uint32_t tid, const char* args_b64 = "",
                          uint32_t rid = 1) {
  return R"({"kind":"control","from":)" + std::to_string(from) + R"(,"opcode":")" + name + R"(","opcode_code":)" +
         std::to_string(op) + R"(,"transition_id":)" + std::to_string(tid) + R"(,"request_id":)" +
         std::to_string(rid) + R"(,"args_b64":")" + args_b64 + R"("})";
}

// A tid refusal is code 4, class 3, retryable. Its reason names the op and the node's last and
// pending tids.
std::string tid_error(uint32_t tid, const char* op, uint32_t last, uint32_t pending) {
  return R"({"kind":"error","code":4,"code_hex":"0x0004","class":3,"retryable":true,"fatal":false,"reason":"control tid=)" +
         std::to_string(tid) + " not valid for " + op + " (last=" + std::to_string(last) +
         ", pending=" + std::to_string(pending) + ")\"}";
}

// Decode failures are code 8, class 4, not retryable.
const std::string kControlDecode =
    R"({"kind":"error","code":8,"code_hex":"0x0008","class":4,"retryable":false,"fatal":false,"reason":"control decode"})";
const std::string kUnknownOpcode =
    R"({"kind":"error","code":8,"code_hex":"0x0008","class":4,"retryable":false,"fatal":false,"reason":"unknown opcode"})";

// All three prepares for tid 5 are reported in arrival order. The owner ends as the smallest sid,
// 3, so 9 arriving later does not take over.
TEST(NodeControl, TheLowestAnnouncerOwnsAPreparedTransition) {
  Node n = active_node(1);
  on_control(n, request(1, 7, 5));
  on_control(n, request(1, 3, 5));
  on_control(n, request(1, 9, 5));
  EXPECT_EQ(drain(n), "[" + control_event(7, "PREPARE_TRANSITION", 1, 5) + "," +
                          control_event(3, "PREPARE_TRANSITION", 1, 5) + "," +
                          control_event(9, "PREPARE_TRANSITION", 1, 5) + "]");
  EXPECT_EQ(n.pending_transition_id(), 5u);
  EXPECT_EQ(n.prepare_owner(), 3u);
}

TEST(NodeControl, APrepareWithoutRecordedOwnerComparesWithTheLargestId) {
  Node n = active_node(1);
  // With no owner recorded, a sid equal to the largest 32-bit value does not become owner, but one
  // just below it does.
  n.set_pending_transition_id(5);  // pending through this node's own prepare: no owner
  on_control(n, request(1, 4294967295u, 5));
  EXPECT_FALSE(n.prepare_owner().has_value());
  on_control(n, request(1, 4294967294u, 5));
  EXPECT_EQ(n.prepare_owner(), 4294967294u);
}

TEST(NodeControl, TransitionRequestsNamingTheWrongTidAreRefusedWithoutAControlEvent) {
  struct Case {
    const char* name;
    uint32_t last;  // applied before the request
    uint32_t pending;
    uint16_t op;
    uint32_t tid;
    const char* op_name;
  };
  // A prepare must name a tid that is not the last applied one or an older one, and while a tid is
  // pending it must name that tid. Ready, execute and abort need a pending tid equal to the
  // request's.
  const Case cases[] = {
      {"prepare of the last applied tid", 4, 0, 1, 4, "PrepareTransition"},
      {"prepare of an older tid", 4, 0, 1, 2, "PrepareTransition"},
      {"prepare of another tid while one is pending", 0, 5, 1, 6, "PrepareTransition"},
      {"ready with nothing pending", 0, 0, 2, 0, "ReadyForTransition"},
      {"ready for another tid", 0, 5, 2, 6, "ReadyForTransition"},
      {"execute with nothing pending", 0, 0, 3, 4, "ExecuteTransition"},
      {"execute of another tid", 0, 5, 3, 4, "ExecuteTransition"},
      {"abort with nothing pending", 0, 0, 4, 0, "AbortTransition"},
      {"abort of another tid", 2, 5, 4, 3, "AbortTransition"},
  };
  for (const Case& c : cases) {
    Node n = active_node(1);
    // apply_transition runs only for a non-zero last, so the error reports last=0 otherwise.
    if (c.last != 0) n.apply_transition(c.last);
    n.set_pending_transition_id(c.pending);
    // An owner of 2 lets each case check that a refusal leaves ownership unchanged.
    n.set_prepare_owner(2);
    (void)n.take_events();
    const uint64_t epoch = n.epoch();
    // sid 8 is neither the owner nor any sid used in setup.
    on_control(n, request(c.op, 8, c.tid));
    EXPECT_EQ(drain(n), "[" + tid_error(c.tid, c.op_name, c.last, c.pending) + "]") << c.name;
    EXPECT_EQ(n.pending_transition_id(), c.pending) << c.name;
    EXPECT_EQ(n.prepare_owner(), 2u) << c.name;
    EXPECT_EQ(n.epoch(), epoch) << c.name;
  }
}

TEST(NodeControl, ReadyForThePendingTidIsReportedOnly) {
  Node n = active_node(1);
  on_control(n, request(1, 2, 5));
  (void)n.take_events();
  // Ready changes neither the pending tid nor the owner set by sid 2's prepare.
  on_control(n, request(2, 4, 5));
  EXPECT_EQ(drain(n), "[" + control_event(4, "READY_FOR_TRANSITION", 2, 5) + "]");
  EXPECT_EQ(n.pending_transition_id(), 5u);
  EXPECT_EQ(n.prepare_owner(), 2u);
}

TEST(NodeControl, ExecuteAppliesThePendingTransitionBeforeItsControlEvent) {
  Node n = active_node(1, 6);
  on_control(n, request(1, 2, 5));
  (void)n.take_events();
  on_control(n, request(3, 2, 5));
  // The epoch_advanced event, carrying epoch 7 and tid 5, comes before the execute's own control
  // event.
  EXPECT_EQ(drain(n), R"([{"kind":"epoch_advanced","epoch":7,"transition_id":5},)" +
                          control_event(2, "EXECUTE_TRANSITION", 3, 5) + "]");
  EXPECT_EQ(n.epoch(), 7u);
  EXPECT_EQ(n.last_transition_id(), 5u);
  EXPECT_EQ(n.pending_transition_id(), 0u);
  EXPECT_FALSE(n.prepare_owner().has_value());
  EXPECT_EQ(n.state(), NodeState::kActive);
}

TEST(NodeControl, AbortDropsThePendingTransition) {
  Node n = active_node(1);
  on_control(n, request(1, 2, 5));
  (void)n.take_events();
  // rid 77 is echoed as request_id in the event.
  on_control(n, request(4, 2, 5, {}, 77));
  EXPECT_EQ(drain(n), "[" + control_event(2, "ABORT_TRANSITION", 4, 5, "", 77) + "]");
  EXPECT_EQ(n.pending_transition_id(), 0u);
  EXPECT_FALSE(n.prepare_owner().has_value());
  // The same tid may be prepared again.
  on_control(n, request(1, 6, 5));
  EXPECT_EQ(n.pending_transition_id(), 5u);
  EXPECT_EQ(n.prepare_owner(), 6u);
}

TEST(NodeControl, ADigestResponseEndsAResyncAndNothingElse) {
  Node resyncing = active_node(1);
  resyncing.set_state(NodeState::kResyncing);
  (void)resyncing.take_events();
  // Only a resyncing node changes state on opcode 6. It emits state_changed before the control
  // event.
  on_control(resyncing, request(6, 2, 0));
  EXPECT_EQ(drain(resyncing), "[" + state_changed("RESYNCING", "ACTIVE") + "," +
                                  control_event(2, "GROUP_STATE_DIGEST_RESPONSE", 6, 0) + "]");
  EXPECT_EQ(resyncing.state(), NodeState::kActive);

  Node active = active_node(1);
  on_control(active, request(6, 2, 0));
  EXPECT_EQ(drain(active), "[" + control_event(2, "GROUP_STATE_DIGEST_RESPONSE", 6, 0) + "]");

  Node failed = active_node(1);
  failed.set_state(NodeState::kFailed);
  (void)failed.take_events();
  // Only the state is checked here, not the failed node's events.
  on_control(failed, request(6, 2, 0));
  EXPECT_EQ(failed.state(), NodeState::kFailed);
}

TEST(NodeControl, ACoordinatorClaimIsTheBytesZeroThenTrueAnywhereInTheArgs) {
  struct Case {
    Bytes args;
    const char* args_b64;
    bool claim;
  };
  // A claim needs byte 0x00 followed directly by 0xF5 somewhere in the args, as in the first two
  // cases. The reversed order, a byte in between, a lone 0x00 and empty args are not claims. A
  // claim event precedes the control event.
  const Case cases[] = {
      {{0xA1, 0x00, 0xF5}, "oQD1", true},
      {{0x01, 0x02, 0x00, 0xF5, 0x09}, "AQIA9Qk=", true},
      {{0x00}, "AA==", false},
      {{0xF5, 0x00}, "9QA=", false},
      {{0x00, 0x01, 0xF5}, "AAH1", false},
      {{}, "", false},
  };
  for (const Case& c : cases) {
    Node n = active_node(1);
    on_control(n, request(8, 12, 0, c.args));
    const std::string claim = c.claim ? R"({"kind":"coordinator_claim","claimant":12},)" : "";
    EXPECT_EQ(drain(n), "[" + claim + control_event(12, "CAPABILITIES_ADVERTISE", 8, 0, c.args_b64) + "]")
        << c.args_b64;
  }
}

TEST(NodeControl, TheOtherOpcodesAreReportedWhateverTheirTid) {
  struct Case {
    uint16_t op;
    const char* name;
  };
  const Case cases[] = {
      {5, "GROUP_STATE_DIGEST_REQUEST"}, {7, "REPORT_INVALID_COMMIT"}, {9, "ACK"}, {10, "NACK"}};
  for (const Case& c : cases) {
    Node n = active_node(1);
    // A tid of 4000000000 and the largest rid are accepted as they are, and the pending tid stays
    // 0.
    on_control(n, request(c.op, 3, 4000000000u, {0x01}, 4294967295u));
    EXPECT_EQ(drain(n), "[" + control_event(3, c.name, c.op, 4000000000u, "AQ==", 4294967295u) + "]");
    EXPECT_EQ(n.pending_transition_id(), 0u);
    EXPECT_EQ(n.state(), NodeState::kActive);
  }
}

TEST(NodeControl, UndecodableRequestsAndUnknownOpcodes) {
  // alen says 3 bytes but only 2 follow, so decoding fails although encode_control produced it.
  ControlRequest short_args;
  short_args.op = 9;
  short_args.alen = 3;
  short_args.args = {1, 2};
  const struct {
    Bytes payload;
    std::string expected;
  } cases[] = {
      {{}, kControlDecode},
      {{0xA0}, kControlDecode},
      {to_bytes(std::string_view("not cbor")), kControlDecode},
      {encode_control(short_args), kControlDecode},
      {request(0, 1, 1), kUnknownOpcode},
      {request(11, 1, 1), kUnknownOpcode},
      {request(65535, 1, 1), kUnknownOpcode},
  };
  // Opcodes 0, 11 and 65535 fall outside 1 to 10 and give unknown opcode. Neither kind of error
  // changes the node's state.
  for (const auto& c : cases) {
    Node n = active_node(1);
    on_control(n, c.payload);
    EXPECT_EQ(drain(n), "[" + c.expected + "]");
    EXPECT_EQ(n.state(), NodeState::kActive);
  }
}

}  // namespace
}  // namespace quendrel::node
