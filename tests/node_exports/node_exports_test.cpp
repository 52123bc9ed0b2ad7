// The node family through its C functions, its members holding real MLS
// sessions of one group made through the qel_mls_* functions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/mls_registry.h"
#include "ffi/node_registry.h"
#include "node/envelope.h"
#include "node/send.h"
#include "quendrel.h"

namespace quendrel {
namespace {

using json = nlohmann::json;

const uint8_t kGroup[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                            0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};

std::string take(char* s) {
  std::string out = s;
  qel_string_free(s);
  return out;
}

std::string last_error() { return take(qel_last_error()); }

json events(char* s) { return json::parse(take(s)); }

// Leaves a known text in LastError so a test can tell whether a call
// touched it.
void mark_last_error() {
  ByteBuffer b = qel_node_send_control(0, 0, 0, 11, 0, 0, nullptr, 0);
  ASSERT_EQ(b.data, nullptr);
  ASSERT_EQ(last_error(), "bad opcode 0x000B");
}

struct Member {
  uint32_t id = 0;
  uint32_t node = 0;  // IDLE until the test bootstraps it
  uint32_t mls = 0;   // from qel_mls_create
};

Bytes take(ByteBuffer b) {
  EXPECT_NE(b.data, nullptr) << last_error();
  if (b.data == nullptr) return {};
  Bytes out(b.data, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

Member create_member(uint32_t id) {
  Member m;
  m.id = id;
  const std::string identity = "member " + std::to_string(id);
  m.mls = qel_mls_create(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
  EXPECT_NE(m.mls, 0u) << last_error();
  m.node = qel_node_create(id, kGroup);
  return m;
}

// Commit (length-prefixed) and Welcome of qel_mls_invite_full.
std::pair<Bytes, Bytes> invite(const Member& inviter, const Member& joiner) {
  const Bytes kp = take(qel_mls_export_key_package(joiner.mls));
  const Bytes out = take(qel_mls_invite_full(inviter.mls, kp.data(), kp.size()));
  if (out.size() < 4) return {};
  const uint32_t n = uint32_t{out[0]} | uint32_t{out[1]} << 8 | uint32_t{out[2]} << 16 | uint32_t{out[3]} << 24;
  return {Bytes(out.begin() + 4, out.begin() + 4 + n), Bytes(out.begin() + 4 + n, out.end())};
}

void merge_received(const Member& m, const Bytes& commit) {
  EXPECT_EQ(qel_mls_process_message(m.mls, commit.data(), commit.size()), 1) << last_error();
  EXPECT_TRUE(qel_mls_finalize_commit(m.mls)) << last_error();
}

// One member per id, all in one MLS group: the first creates it and adds the
// others one by one, every member already in merging each add.
std::vector<Member> group(std::initializer_list<uint32_t> ids) {
  std::vector<Member> members;
  for (uint32_t id : ids) {
    Member joiner = create_member(id);
    if (!members.empty()) {
      auto [commit, welcome] = invite(members.front(), joiner);
      EXPECT_TRUE(qel_mls_finalize_commit(members.front().mls)) << last_error();
      for (size_t i = 1; i < members.size(); ++i) merge_received(members[i], commit);
      EXPECT_TRUE(qel_mls_accept_welcome(joiner.mls, welcome.data(), welcome.size())) << last_error();
    }
    members.push_back(joiner);
  }
  for (const Member& m : members) EXPECT_EQ(qel_mls_epoch(m.mls), qel_mls_epoch(members.front().mls));
  return members;
}

Member join(uint32_t id) { return group({id}).front(); }

void leave(const Member& m) {
  qel_node_destroy(m.node);
  qel_mls_destroy(m.mls);
}

Bytes envelope_of(ByteBuffer b) {
  EXPECT_NE(b.data, nullptr) << last_error();
  if (b.data == nullptr) return {};
  EXPECT_EQ(b.len, b.cap);
  Bytes out(b.data + 4, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

Bytes control(const Member& from, uint16_t op, uint32_t tid, uint32_t rid = 0, Bytes args = {}) {
  return envelope_of(qel_node_send_control(from.node, from.mls, 0, op, tid, rid, args.data(), args.size()));
}

// A payload send as the clients make it: node, then MLS session locked.
Bytes payload(const Member& from, node::StreamType t, std::string_view text) {
  auto n = ffi::lookup_node(from.node);
  auto m = ffi::lookup_mls_group(from.mls);
  std::lock_guard node_lock(n.mutex());
  std::lock_guard mls_lock(m.mutex());
  ffi::SessionFrameCipher cipher(m.object());
  auto sent = node::send_payload(n.object(), cipher, 0, t, as_bytes(text), 0);
  EXPECT_TRUE(sent.ok());
  return to_bytes(sent->envelope());
}

json deliver(const Member& to, const Bytes& envelope) {
  return events(qel_node_on_wire(to.node, to.mls, envelope.data(), envelope.size()));
}

std::string kinds(const json& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : ",") + e["kind"].get<std::string>();
  return out;
}

TEST(NodeExports, UnknownHandlesGiveFailureValuesAndLeaveTheLastError) {
  mark_last_error();
  EXPECT_EQ(qel_node_state(0), -1);
  EXPECT_EQ(qel_node_state(4000000000u), -1);
  EXPECT_EQ(qel_node_epoch(0), 0u);
  EXPECT_EQ(qel_node_last_transition_id(0), 0u);
  EXPECT_FALSE(qel_node_set_epoch(0, 5));
  EXPECT_FALSE(qel_node_apply_transition(0, 5));
  EXPECT_FALSE(qel_node_bootstrap_creator(0, 5));
  EXPECT_FALSE(qel_node_bootstrap_joiner(0, 5, 1));
  EXPECT_EQ(take(qel_node_drain_events(0)), "[]");
  qel_node_destroy(0);
  qel_node_destroy(4000000000u);
  EXPECT_EQ(last_error(), "bad opcode 0x000B");
}

TEST(NodeExports, CreateEmptiesTheLastErrorAndHandlesAreNeverReused) {
  mark_last_error();
  const uint32_t a = qel_node_create(1, kGroup);
  EXPECT_NE(a, 0u);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(qel_node_state(a), 0);
  qel_node_destroy(a);
  EXPECT_EQ(qel_node_state(a), -1);
  const uint32_t b = qel_node_create(1, kGroup);
  EXPECT_EQ(b, a + 1);
  qel_node_destroy(b);
  EXPECT_EQ(qel_node_create(1, nullptr), 0u);
}

TEST(NodeExports, BootstrapEventsAreDrainedOnce) {
  const uint32_t n = qel_node_create(4, kGroup);
  EXPECT_TRUE(qel_node_bootstrap_creator(n, 3));
  EXPECT_EQ(take(qel_node_drain_events(n)),
            R"([{"kind":"state_changed","from":"IDLE","to":"CONNECTING"},)"
            R"({"kind":"state_changed","from":"CONNECTING","to":"ESTABLISHING_GROUP"},)"
            R"({"kind":"state_changed","from":"ESTABLISHING_GROUP","to":"ACTIVE"}])");
  EXPECT_EQ(take(qel_node_drain_events(n)), "[]");
  EXPECT_EQ(qel_node_state(n), 3);
  EXPECT_EQ(qel_node_epoch(n), 3u);
  EXPECT_TRUE(qel_node_set_epoch(n, 18446744073709551615u));
  EXPECT_EQ(qel_node_epoch(n), 18446744073709551615u);
  EXPECT_TRUE(qel_node_apply_transition(n, 4000000000u));
  EXPECT_EQ(qel_node_epoch(n), 0u);
  EXPECT_EQ(qel_node_last_transition_id(n), 4000000000u);
  EXPECT_EQ(take(qel_node_drain_events(n)),
            R"([{"kind":"epoch_advanced","epoch":0,"transition_id":4000000000}])");
  qel_node_destroy(n);
}

TEST(NodeExports, SendControlFailures) {
  // Member 2 stays in the group; member 7 is removed from it, and a session
  // outside its group derives no frame keys.
  std::vector<Member> g = group({2, 7});
  const Member& m = g[0];
  merge_received(g[1], take(qel_mls_remove(m.mls, 1)));
  ASSERT_TRUE(qel_mls_finalize_commit(m.mls)) << last_error();
  const uint8_t args[] = {1, 2, 3};
  // The opcode is checked before any handle.
  for (uint16_t op : {uint16_t{0}, uint16_t{11}, uint16_t{0xABCD}}) {
    ByteBuffer b = qel_node_send_control(0, 0, 0, op, 0, 0, args, 3);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    char want[32];
    std::snprintf(want, sizeof want, "bad opcode 0x%04X", op);
    EXPECT_EQ(last_error(), want);
  }
  for (auto [node, mls] : {std::pair{m.node, 0u}, std::pair{0u, m.mls}}) {
    EXPECT_EQ(qel_node_send_control(node, mls, 0, 9, 0, 0, args, 3).data, nullptr);
    EXPECT_EQ(last_error(), "bad node/mls handle");
  }
  // An IDLE node may not send, but a prepare still takes its tid.
  EXPECT_EQ(qel_node_send_control(m.node, m.mls, 0, 1, 6, 0, nullptr, 0).data, nullptr);
  EXPECT_EQ(last_error(), "invalid state: cannot send in state IDLE");
  qel_node_bootstrap_creator(m.node, 0);
  EXPECT_EQ(qel_node_send_control(m.node, g[1].mls, 0, 9, 0, 0, nullptr, 0).data, nullptr);
  EXPECT_EQ(last_error(), "mls: mls: export: group is inactive");  // the node wraps the session's own text

  ByteBuffer ok = qel_node_send_control(m.node, m.mls, 0x01020304, 9, 0, 0, args, 3);
  ASSERT_NE(ok.data, nullptr);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(Bytes(ok.data, ok.data + 4), (Bytes{4, 3, 2, 1}));
  auto e = node::decode_frame(ByteView(ok.data + 4, ok.len - 4));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->seq, 2u);  // the refused send drew none, the failed seal number 1
  qel_buffer_free(ok);
  for (const Member& x : g) leave(x);
}

TEST(NodeExports, OnWireWithAnUnknownHandleKeepsTheQueue) {
  Member m = join(5);
  qel_node_bootstrap_creator(m.node, 0);
  const Bytes junk{0xFF};
  EXPECT_EQ(take(qel_node_on_wire(m.node, 0, junk.data(), junk.size())), "[]");
  EXPECT_EQ(last_error(), "bad node/mls handle");
  EXPECT_EQ(take(qel_node_on_wire(0, m.mls, junk.data(), junk.size())), "[]");
  EXPECT_EQ(last_error(), "bad node/mls handle");
  // The bootstrap's events wait for the next call, ahead of its own.
  json all = events(qel_node_on_wire(m.node, m.mls, junk.data(), junk.size()));
  EXPECT_EQ(kinds(all), "state_changed,state_changed,state_changed,error");
  EXPECT_EQ(last_error(), "");  // a refused frame is an event, not a failure
  EXPECT_NE(take(qel_node_on_wire(m.node, m.mls, nullptr, 0)).find(R"("reason":"frame decode: CBOR decode: )"),
            std::string::npos);
  leave(m);
}

// Three members move together from epoch 0 to epoch 1: the two lowest
// announce the transition, the others answer ready, the owner executes it and
// applies it for itself, and every member merges the group's commit.
TEST(NodeExports, AFullTransitionAmongThreeMembers) {
  std::vector<Member> g = group({1, 2, 3});
  const Member &m1 = g[0], &m2 = g[1], &m3 = g[2];
  qel_node_bootstrap_creator(m1.node, 0);
  qel_node_bootstrap_joiner(m2.node, 0, 0);
  qel_node_bootstrap_joiner(m3.node, 0, 0);
  for (const Member* m : {&m1, &m2, &m3}) (void)take(qel_node_drain_events(m->node));

  // Frames on every stream before the transition.
  for (auto [t, sid] : {std::pair{node::StreamType::kAudio, 102u}, std::pair{node::StreamType::kText, 101u},
                        std::pair{node::StreamType::kSignal, 103u}}) {
    json got = deliver(m2, payload(m1, t, "before"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["stream_id"], sid);
    EXPECT_EQ(got[0]["sequence_no"], 1);
    EXPECT_EQ(got[0]["plaintext_b64"], "YmVmb3Jl");
  }

  const Bytes prepare2 = control(m2, 1, 1, 21);
  const Bytes prepare1 = control(m1, 1, 1, 11);
  EXPECT_EQ(kinds(deliver(m3, prepare2)), "control");
  EXPECT_EQ(kinds(deliver(m3, prepare1)), "control");
  EXPECT_EQ(kinds(deliver(m1, prepare2)), "control");
  EXPECT_EQ(kinds(deliver(m2, prepare1)), "control");
  {
    auto n3 = ffi::lookup_node(m3.node);
    std::lock_guard lock(n3.mutex());
    EXPECT_EQ(n3.object().pending_transition_id(), 1u);
    EXPECT_EQ(n3.object().prepare_owner(), 1u);
  }

  json ready = deliver(m1, control(m3, 2, 1, 31));
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["opcode"], "READY_FOR_TRANSITION");
  EXPECT_EQ(ready[0]["from"], 3);
  EXPECT_EQ(ready[0]["request_id"], 31);
  EXPECT_EQ(kinds(deliver(m1, control(m2, 2, 1))), "control");

  // Sent before m3 applies the transition: it carries the old epoch.
  const Bytes stale = payload(m3, node::StreamType::kAudio, "stale");

  const Bytes execute = control(m1, 3, 1, 12);
  for (const Member* m : {&m2, &m3}) {
    json got = deliver(*m, execute);
    EXPECT_EQ(kinds(got), "epoch_advanced,control");
    EXPECT_EQ(got[0]["epoch"], 1);
    EXPECT_EQ(got[0]["transition_id"], 1);
    EXPECT_EQ(got[1]["opcode"], "EXECUTE_TRANSITION");
  }
  EXPECT_EQ(qel_node_epoch(m1.node), 0u);  // sending execute applies nothing
  ASSERT_TRUE(qel_node_apply_transition(m1.node, 1));
  EXPECT_EQ(kinds(events(qel_node_drain_events(m1.node))), "epoch_advanced");
  // The group's commit that goes with the transition (m1 adds a member),
  // merged on every member: the frame keys change with it.
  const Member m4 = create_member(4);
  {
    auto [commit, welcome] = invite(m1, m4);
    ASSERT_TRUE(qel_mls_finalize_commit(m1.mls)) << last_error();
    merge_received(m2, commit);
    merge_received(m3, commit);
  }
  for (const Member* m : {&m1, &m2, &m3}) {
    EXPECT_EQ(qel_mls_epoch(m->mls), qel_mls_epoch(m1.mls));
    EXPECT_EQ(qel_node_epoch(m->node), 1u);
    EXPECT_EQ(qel_node_last_transition_id(m->node), 1u);
  }

  // Every stream starts again at 1 under the new epoch's keys.
  const Bytes audio = payload(m1, node::StreamType::kAudio, "after");
  const Bytes ack = control(m1, 9, 0);
  for (const Bytes* b : {&audio, &ack}) {
    auto e = node::decode_frame(*b);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->seq, 1u);
    EXPECT_EQ(e->ep, 1u);
    EXPECT_EQ(e->tid, 1u);
  }
  json after = deliver(m2, audio);
  EXPECT_EQ(after[0]["sequence_no"], 1);
  EXPECT_EQ(after[0]["plaintext_b64"], "YWZ0ZXI=");
  EXPECT_EQ(kinds(deliver(m2, ack)), "control");

  // The old epoch's frame sends the receiver to RESYNCING; it keeps
  // receiving until a digest response brings it back.
  json resync = deliver(m2, stale);
  EXPECT_EQ(kinds(resync), "error,state_changed");
  EXPECT_EQ(resync[0]["reason"], "got 0, expected 1");
  EXPECT_EQ(resync[1]["to"], "RESYNCING");
  EXPECT_EQ(qel_node_state(m2.node), 4);
  EXPECT_EQ(kinds(deliver(m2, payload(m1, node::StreamType::kAudio, "still"))), "payload_received");
  EXPECT_EQ(kinds(deliver(m2, control(m3, 5, 0))), "control");  // a request changes nothing
  EXPECT_EQ(qel_node_state(m2.node), 4);
  json back = deliver(m2, control(m3, 6, 0));
  EXPECT_EQ(kinds(back), "state_changed,control");
  EXPECT_EQ(back[0]["from"], "RESYNCING");
  EXPECT_EQ(back[0]["to"], "ACTIVE");
  EXPECT_EQ(qel_node_state(m2.node), 3);

  // An aborted transition leaves nothing pending: its ready is refused.
  const Bytes prepare = control(m2, 1, 2);
  EXPECT_EQ(kinds(deliver(m1, prepare)), "control");
  EXPECT_EQ(kinds(deliver(m1, control(m2, 4, 2))), "control");
  json refused = deliver(m1, control(m3, 2, 2));
  EXPECT_EQ(kinds(refused), "error");
  EXPECT_EQ(refused[0]["reason"], "control tid=2 not valid for ReadyForTransition (last=1, pending=0)");
  // So are a transition already applied and one other than the pending.
  EXPECT_EQ(kinds(deliver(m3, prepare)), "control");
  EXPECT_EQ(deliver(m3, control(m1, 1, 1))[0]["reason"],
            "control tid=1 not valid for PrepareTransition (last=1, pending=2)");
  EXPECT_EQ(deliver(m3, control(m1, 1, 3))[0]["reason"],
            "control tid=3 not valid for PrepareTransition (last=1, pending=2)");

  // A coordinator claim comes before its control event.
  json claim = deliver(m3, control(m1, 8, 0, 0, {0xA1, 0x00, 0xF5}));
  EXPECT_EQ(kinds(claim), "coordinator_claim,control");
  EXPECT_EQ(claim[0]["claimant"], 1);
  EXPECT_EQ(claim[1]["args_b64"], "oQD1");

  for (const Member* m : {&m1, &m2, &m3, &m4}) leave(*m);
}

TEST(NodeExports, AReplayedControlFrameIsRefused) {
  std::vector<Member> g = group({1, 2});
  const Member &a = g[0], &b = g[1];
  qel_node_bootstrap_creator(a.node, 0);
  qel_node_bootstrap_creator(b.node, 0);
  (void)take(qel_node_drain_events(b.node));
  const Bytes ack = control(a, 9, 0);
  EXPECT_EQ(kinds(deliver(b, ack)), "control");
  json again = deliver(b, ack);
  EXPECT_EQ(again[0]["reason"], "st=control sid=100 seq=1 hw=1");
  leave(a);
  leave(b);
}

// The window between a member's transition and the merge of the commit that
// goes with it, through the C functions: sends are refused without using a
// number, also through the session restored under a new handle at the same
// epoch; once the commit is merged the first frame carries 1.
TEST(NodeExports, SendsWaitForTheCommitAfterATransition) {
  const Member a = join(1);
  qel_node_bootstrap_creator(a.node, 0);
  (void)take(qel_node_drain_events(a.node));
  const uint64_t epoch = qel_mls_epoch(a.mls);
  EXPECT_EQ(node::decode_frame(control(a, 9, 0))->seq, 1u);
  ASSERT_TRUE(qel_node_apply_transition(a.node, 1));

  const Bytes blob = take(qel_mls_export_state(a.mls));
  const uint32_t restored = qel_mls_restore_state(blob.data(), blob.size());
  ASSERT_NE(restored, 0u) << last_error();
  const std::string refused = "invalid state: sequence numbers restarted at a transition, but the group is at epoch " +
                              std::to_string(epoch) + ", not past epoch " + std::to_string(epoch) +
                              " whose key sealed the numbers before: merge the commit first";
  for (uint32_t mls : {a.mls, restored}) {
    ByteBuffer sent = qel_node_send_control(a.node, mls, 0, 9, 0, 0, nullptr, 0);
    EXPECT_EQ(sent.data, nullptr);
    EXPECT_EQ(last_error(), refused);
  }
  qel_mls_destroy(restored);

  const Member joiner = create_member(2);
  (void)invite(a, joiner);
  ASSERT_TRUE(qel_mls_finalize_commit(a.mls)) << last_error();
  const auto after = node::decode_frame(control(a, 9, 0));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->seq, 1u);
  EXPECT_EQ(after->ep, 1u);
  leave(a);
  leave(joiner);
}

// Frames from four senders arrive on one node from four threads while two
// more threads drain it: every event comes out in exactly one text.
TEST(ConcurrentNodeExports, EveryEventLandsInExactlyOneText) {
  std::vector<Member> g = group({100, 1, 2, 3, 4});
  const Member& receiver = g[0];
  qel_node_bootstrap_creator(receiver.node, 0);
  (void)take(qel_node_drain_events(receiver.node));
  constexpr int kSenders = 4;
  constexpr int kFrames = 150;
  std::vector<std::vector<Bytes>> frames(kSenders);
  std::vector<Member> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(g[static_cast<size_t>(s) + 1]);
    qel_node_bootstrap_creator(senders.back().node, 0);
    for (int i = 0; i < kFrames; ++i) frames[s].push_back(payload(senders.back(), node::StreamType::kText, "t"));
  }

  std::mutex texts_mutex;
  std::vector<std::string> texts;
  auto keep = [&](char* s) {
    std::string t = take(s);
    std::lock_guard lock(texts_mutex);
    texts.push_back(std::move(t));
  };
  std::atomic<int> delivering{kSenders};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (const Bytes& f : frames[s]) keep(qel_node_on_wire(receiver.node, receiver.mls, f.data(), f.size()));
      --delivering;
    });
  }
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&] {
      while (delivering.load() > 0) keep(qel_node_drain_events(receiver.node));
    });
  }
  for (auto& t : threads) t.join();
  keep(qel_node_drain_events(receiver.node));

  std::vector<std::vector<int>> seen(kSenders, std::vector<int>(kFrames + 1, 0));
  size_t total = 0;
  for (const std::string& t : texts) {
    for (const auto& e : json::parse(t)) {
      ASSERT_EQ(e["kind"], "payload_received") << e.dump();
      const uint32_t sender = e["stream_id"].get<uint32_t>() / 100 - 1;
      ++seen[sender][e["sequence_no"].get<uint32_t>()];
      ++total;
    }
  }
  EXPECT_EQ(total, size_t{kSenders} * kFrames);
  for (int s = 0; s < kSenders; ++s)
    for (int i = 1; i <= kFrames; ++i) EXPECT_EQ(seen[s][i], 1) << s << " " << i;
  for (const Member& m : senders) leave(m);
  leave(receiver);
}

// A node destroyed while other threads use it: their calls finish on it, and
// later calls find nothing.
TEST(ConcurrentNodeExports, DestroyWhileInUse) {
  Member m = join(1);
  qel_node_bootstrap_creator(m.node, 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < 200; ++k) {
        ByteBuffer b = qel_node_send_control(m.node, m.mls, 0, 9, 0, 0, nullptr, 0);
        qel_buffer_free(b);
        qel_string_free(qel_node_drain_events(m.node));
      }
    });
  }
  go = true;
  qel_node_destroy(m.node);
  for (auto& t : threads) t.join();
  EXPECT_EQ(qel_node_state(m.node), -1);
  EXPECT_EQ(qel_node_send_control(m.node, m.mls, 0, 9, 0, 0, nullptr, 0).data, nullptr);
  EXPECT_EQ(last_error(), "bad node/mls handle");
  qel_mls_destroy(m.mls);
}

}  // namespace
}  // namespace quendrel
