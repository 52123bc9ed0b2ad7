/*
 * Tests Node's state machine, its bootstrap paths, apply_transition, its send counters and its
 * error events. Each check compares the node's state and the JSON text of its drained event queue.
 * node_in reaches each state only through allowed moves, then discards the events of the setup. A
 * move outside the table ends in FAILED and is reported as a move to FAILED. Any move out of
 * FAILED is reported FAILED to FAILED. Setting the current state queues nothing.
 */
#include <gtest/gtest.h>

#include <limits>

#include "node/node.h"
#include "node_test_support.h"

namespace quendrel::node {
namespace {

using testing::drain;
using testing::state_changed;
using testing::test_group_id;
using S = NodeState;

// Puts a fresh node into `s` through the moves the protocol itself makes.
Node node_in(S s) {
  // Node id 1 in the shared test group; every node starts in IDLE.
  Node n(1, test_group_id());
  switch (s) {
    case S::kIdle:
      break;
    case S::kConnecting:
      n.set_state(S::kConnecting);
      break;
    case S::kEstablishingGroup:
      n.set_state(S::kConnecting);
      n.set_state(S::kEstablishingGroup);
      break;
    case S::kActive:
      // Bootstrapping walks IDLE, CONNECTING, ESTABLISHING_GROUP and ACTIVE, as NodeBootstrap
      // checks below.
      n.bootstrap_creator(0);
      break;
    case S::kResyncing:
      n.bootstrap_creator(0);
      n.set_state(S::kResyncing);
      break;
    case S::kFailed:
      // IDLE to FAILED is an allowed move, so this reaches FAILED without a refusal.
      n.set_state(S::kFailed);
      break;
  }
  EXPECT_EQ(n.state(), s);
  (void)n.take_events();
  return n;
}

TEST(NodeStateMachine, EveryMoveFollowsTheTransitionTable) {
  const S all[] = {S::kIdle, S::kConnecting, S::kEstablishingGroup, S::kActive, S::kResyncing, S::kFailed};
  struct Allowed {
    S from;
    std::vector<S> to;
  };
  // The allowed moves out of each state; FAILED has none.
  const Allowed table[] = {
      {S::kIdle, {S::kConnecting, S::kFailed}},
      {S::kConnecting, {S::kEstablishingGroup}},
      {S::kEstablishingGroup, {S::kActive, S::kFailed}},
      {S::kActive, {S::kResyncing}},
      {S::kResyncing, {S::kActive, S::kFailed}},
      {S::kFailed, {}},
  };
  for (const Allowed& row : table) {
    for (S target : all) {
      Node n = node_in(row.from);
      n.set_state(target);
      const std::string from(node_state_name(row.from));
      if (target == row.from) {
        // Staying put is no move and queues nothing, FAILED included.
        EXPECT_EQ(n.state(), row.from);
        EXPECT_EQ(drain(n), "[]") << from;
        continue;
      }
      const bool allowed = std::find(row.to.begin(), row.to.end(), target) != row.to.end();
      // A target not in the row still changes the state, but to FAILED instead.
      const S expected = allowed ? target : S::kFailed;
      EXPECT_EQ(n.state(), expected) << from << " -> " << node_state_name(target);
      // A refused target is not named: the event reports the move to FAILED.
      EXPECT_EQ(drain(n), "[" + state_changed(from.c_str(), std::string(node_state_name(expected)).c_str()) + "]")
          << from << " -> " << node_state_name(target);
    }
  }
}

TEST(NodeStateMachine, FailedToAnotherStateIsReportedFailedToFailed) {
  Node n = node_in(S::kFailed);
  // FAILED has no allowed moves, so the node stays FAILED.
  n.set_state(S::kActive);
  EXPECT_EQ(n.state(), S::kFailed);
  EXPECT_EQ(drain(n), "[" + state_changed("FAILED", "FAILED") + "]");
}

TEST(NodeBootstrap, CreatorFromIdleAndFromConnecting) {
  Node idle(1, test_group_id());
  idle.bootstrap_creator(6);
  // Three events, one for each move of the bootstrap chain.
  EXPECT_EQ(drain(idle), R"([{"kind":"state_changed","from":"IDLE","to":"CONNECTING"},)"
                         R"({"kind":"state_changed","from":"CONNECTING","to":"ESTABLISHING_GROUP"},)"
                         R"({"kind":"state_changed","from":"ESTABLISHING_GROUP","to":"ACTIVE"}])");
  EXPECT_EQ(idle.state(), S::kActive);
  EXPECT_EQ(idle.epoch(), 6u);

  Node connecting = node_in(S::kConnecting);
  // From CONNECTING only the last two moves remain, so two events are queued.
  connecting.bootstrap_creator(2);
  EXPECT_EQ(drain(connecting), "[" + state_changed("CONNECTING", "ESTABLISHING_GROUP") + "," +
                                   state_changed("ESTABLISHING_GROUP", "ACTIVE") + "]");
}

TEST(NodeBootstrap, OnAnActiveNodeEndsFailedWithTheEpochSetAnyway) {
  for (bool joiner : {false, true}) {
    Node n = node_in(S::kActive);
    if (joiner) {
      n.bootstrap_joiner(9, 4);
    } else {
      n.bootstrap_creator(9);
    }
    // The first move, ACTIVE to CONNECTING, is refused and ends in FAILED. Each of the two later
    // moves then reports FAILED to FAILED, giving three events for both the creator and the
    // joiner.
    EXPECT_EQ(n.state(), S::kFailed);
    EXPECT_EQ(n.epoch(), 9u);
    if (joiner) {
      EXPECT_EQ(n.pending_transition_id(), 4u);
    }
    EXPECT_EQ(drain(n), "[" + state_changed("ACTIVE", "FAILED") + "," + state_changed("FAILED", "FAILED") + "," +
                            state_changed("FAILED", "FAILED") + "]");
  }
}

TEST(NodeBootstrap, JoinerTakesANonZeroTidAsPendingAndKeepsTheOldOneForZero) {
  Node n(1, test_group_id());
  n.set_pending_transition_id(7);
  // A zero tid leaves the pending id of 7 as it was; joining never sets last_transition_id.
  n.bootstrap_joiner(3, 0);
  EXPECT_EQ(n.pending_transition_id(), 7u);
  EXPECT_EQ(n.last_transition_id(), 0u);

  Node m(1, test_group_id());
  m.bootstrap_joiner(3, 12);
  EXPECT_EQ(m.pending_transition_id(), 12u);
  EXPECT_EQ(m.last_transition_id(), 0u);
  EXPECT_EQ(m.state(), S::kActive);
}

TEST(NodeApplyTransition, AdvancesTheEpochClearsTheBookkeepingAndKeepsTheState) {
  Node n(1, test_group_id());
  n.set_pending_transition_id(5);
  n.set_prepare_owner(3);
  // Sets a replay mark for stream 702 of type 1, which the transition must clear.
  n.set_replay_mark(1, 702, 40);
  // Draws number 1; after the transition the same stream gives 1 again, not 2.
  EXPECT_EQ(n.next_send_seq(StreamType::kAudio, 102), 1u);
  n.apply_transition(9);  // not the pending one: taken as it is
  // A transition changes no state, even on an IDLE node.
  EXPECT_EQ(n.state(), S::kIdle);
  EXPECT_EQ(n.epoch(), 1u);
  EXPECT_EQ(n.last_transition_id(), 9u);
  EXPECT_EQ(n.pending_transition_id(), 0u);
  EXPECT_FALSE(n.prepare_owner().has_value());
  EXPECT_EQ(n.replay_mark(1, 702), 0u);
  EXPECT_EQ(n.next_send_seq(StreamType::kAudio, 102), 1u);
  EXPECT_EQ(drain(n), R"([{"kind":"epoch_advanced","epoch":1,"transition_id":9}])");
}

TEST(NodeApplyTransition, TheLastEpochWrapsToZero) {
  Node n(1, test_group_id());
  // Epoch arithmetic is unsigned 64-bit, so the maximum plus one gives 0.
  n.set_epoch(std::numeric_limits<uint64_t>::max());
  n.apply_transition(1);
  EXPECT_EQ(n.epoch(), 0u);
  EXPECT_EQ(drain(n), R"([{"kind":"epoch_advanced","epoch":0,"transition_id":1}])");
}

TEST(NodeSendSeq, EachStreamCountsOnItsOwnAndSetEpochKeepsTheNumbers) {
  Node n(1, test_group_id());
  EXPECT_EQ(n.next_send_seq(StreamType::kText, 101), 1u);
  EXPECT_EQ(n.next_send_seq(StreamType::kText, 101), 2u);
  EXPECT_EQ(n.next_send_seq(StreamType::kSignal, 101), 1u);  // another stream type, own counter
  n.set_epoch(40);
  // set_epoch leaves every counter in place: text stream 101 goes on at 3.
  EXPECT_EQ(n.next_send_seq(StreamType::kText, 101), 3u);
  EXPECT_EQ(n.next_send_seq(StreamType::kText, 201), 1u);  // another stream id, own counter
}

// One error report: the node's state before, the code sent, the expected event JSON and the state
// after.
struct ErrorCase {
  const char* name;
  S before;
  ErrorCode code;
  const char* expected;  // the events, as JSON
  S after;
};

TEST(NodeErrorEvents, TheCodeTableDecidesClassAndFlags) {
  const ErrorCase cases[] = {
      {"fatal code moves ACTIVE to FAILED past the table", S::kActive, 1,
       R"([{"kind":"error","code":1,"code_hex":"0x0001","class":5,"retryable":false,"fatal":true,"reason":"r"},)"
       R"({"kind":"state_changed","from":"ACTIVE","to":"FAILED"}])",
       S::kFailed},
      {"fatal code on a FAILED node", S::kFailed, 2,
       R"([{"kind":"error","code":2,"code_hex":"0x0002","class":3,"retryable":false,"fatal":true,"reason":"r"},)"
       R"({"kind":"state_changed","from":"FAILED","to":"FAILED"}])",
       S::kFailed},
      {"retryable code keeps the state", S::kConnecting, 3,
       R"([{"kind":"error","code":3,"code_hex":"0x0003","class":3,"retryable":true,"fatal":false,"reason":"r"}])",
       S::kConnecting},
      {"code without a row keeps the given values", S::kIdle, 0x0F,
       R"([{"kind":"error","code":15,"code_hex":"0x000F","class":4,"retryable":false,"fatal":false,"reason":"r"}])",
       S::kIdle},
  };
  for (const ErrorCase& c : cases) {
    Node n = node_in(c.before);
    // The given class and flags contradict every row: only the row counts.
    n.report_error_text(c.code, "r", 4, false);
    // A fatal code queues its error event first, then the state change to FAILED, which from
    // FAILED reads FAILED to FAILED.
    EXPECT_EQ(drain(n), c.expected) << c.name;
    EXPECT_EQ(n.state(), c.after) << c.name;
  }
}

TEST(NodeErrorEvents, ControlErrorsAreFixedAndNeverFatal) {
  Node n = node_in(S::kActive);
  n.report_control_error("control decode");
  // A control error always carries code 8, class 4, and neither retryable nor fatal, with the
  // given text as its reason.
  EXPECT_EQ(
      drain(n),
      R"([{"kind":"error","code":8,"code_hex":"0x0008","class":4,"retryable":false,"fatal":false,"reason":"control decode"}])");
  // Not fatal, so the node stays ACTIVE.
  EXPECT_EQ(n.state(), S::kActive);
}

}  // namespace
}  // namespace quendrel::node
