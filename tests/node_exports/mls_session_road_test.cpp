// Nodes over real MLS sessions: three members join one group through the
// qel_mls_* functions, exchange frames sealed under the group's exported
// keys, and move to the next epoch with a transition in step with an MLS
// commit. The node calls take the session's own handle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>

#include "codec/base64.h"
#include "ffi/mls_registry.h"
#include "ffi/node_registry.h"
#include "node/envelope.h"
#include "node/send.h"
#include "quendrel.h"

namespace quendrel {
namespace {

using json = nlohmann::json;

std::string take(char* s) {
  std::string out = s;
  qel_string_free(s);
  return out;
}

std::string last_error() { return take(qel_last_error()); }

Bytes take(ByteBuffer b) {
  EXPECT_NE(b.data, nullptr) << last_error();
  if (b.data == nullptr) return {};
  Bytes out(b.data, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

struct Member {
  uint32_t id = 0;
  uint32_t mls = 0;  // from qel_mls_create
  uint32_t node = 0;
};

Member create_session(uint32_t id, std::string_view identity) {
  Member m;
  m.id = id;
  m.mls = qel_mls_create(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
  EXPECT_NE(m.mls, 0u) << last_error();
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
  ASSERT_EQ(qel_mls_process_message(m.mls, commit.data(), commit.size()), 1) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(m.mls)) << last_error();
}

void start_node(Member& m, const uint8_t* gid) {
  m.node = qel_node_create(m.id, gid);
  qel_node_bootstrap_creator(m.node, qel_mls_epoch(m.mls));
  qel_string_free(qel_node_drain_events(m.node));
}

Bytes control(const Member& from, uint16_t op, uint32_t tid) {
  Bytes b = take(qel_node_send_control(from.node, from.mls, 0, op, tid, 0, nullptr, 0));
  return b.size() < 4 ? Bytes{} : Bytes(b.begin() + 4, b.end());
}

Bytes payload(const Member& from, node::StreamType t, std::string_view text, uint8_t format = 0) {
  auto n = ffi::lookup_node(from.node);
  auto c = ffi::lookup_mls_group(from.mls);
  std::lock_guard node_lock(n.mutex());
  std::lock_guard mls_lock(c.mutex());
  ffi::SessionFrameCipher cipher(c.object());
  auto sent = node::send_payload(n.object(), cipher, 0, t, as_bytes(text), format);
  EXPECT_TRUE(sent.ok()) << sent.error().message;
  return sent.ok() ? to_bytes(sent->envelope()) : Bytes{};
}

Bytes audio(const Member& from, std::string_view text) { return payload(from, node::StreamType::kAudio, text); }

json deliver(const Member& to, const Bytes& envelope) {
  return json::parse(take(qel_node_on_wire(to.node, to.mls, envelope.data(), envelope.size())));
}

std::string kinds(const json& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : ",") + e["kind"].get<std::string>();
  return out;
}

TEST(NodeOverMlsSessions, ThreeMembersFramesAndATransitionInStepWithACommit) {
  Member a = create_session(1, "alice"), b = create_session(2, "bob"), c = create_session(3, "carol");
  // Alice adds Bob, then Carol; Bob merges the second commit too.
  auto [commit_b, welcome_b] = invite(a, b);
  ASSERT_TRUE(qel_mls_finalize_commit(a.mls)) << last_error();
  ASSERT_TRUE(qel_mls_accept_welcome(b.mls, welcome_b.data(), welcome_b.size())) << last_error();
  auto [commit_c, welcome_c] = invite(a, c);
  merge_received(b, commit_c);
  ASSERT_TRUE(qel_mls_finalize_commit(a.mls)) << last_error();
  ASSERT_TRUE(qel_mls_accept_welcome(c.mls, welcome_c.data(), welcome_c.size())) << last_error();
  const uint64_t epoch = qel_mls_epoch(a.mls);
  for (const Member* m : {&b, &c}) ASSERT_EQ(qel_mls_epoch(m->mls), epoch);

  uint8_t gid[16];
  ASSERT_TRUE(qel_mls_group_id(a.mls, gid));
  for (Member* m : {&a, &b, &c}) start_node(*m, gid);

  struct Stream {
    node::StreamType type;
    const char* name;
    uint32_t stream_id;
    uint16_t flags;
  };
  const Stream streams[] = {{node::StreamType::kAudio, "audio", 202, 1},
                            {node::StreamType::kText, "text", 201, 7},
                            {node::StreamType::kSignal, "signal", 203, 7}};
  json got;
  for (const Stream& s : streams) {
    const Bytes frame = payload(b, s.type, "hello", 2);
    for (const Member* to : {&a, &c}) {
      got = deliver(*to, frame);
      ASSERT_EQ(kinds(got), "payload_received") << got.dump();
      EXPECT_EQ(got[0]["stream_type"], s.name);
      EXPECT_EQ(got[0]["stream_id"], s.stream_id);
      EXPECT_EQ(got[0]["sequence_no"], 1);
      EXPECT_EQ(got[0]["flags"], s.flags);
      EXPECT_EQ(got[0]["codec"], 2);
      EXPECT_EQ(got[0]["plaintext_b64"], "aGVsbG8=");
    }
  }

  // The transition that goes with Alice's next commit (adding Dave).
  Member d = create_session(4, "dave");
  auto [commit_d, welcome_d] = invite(a, d);
  const Bytes prepare_b = control(b, 1, 1), prepare_a = control(a, 1, 1);
  EXPECT_EQ(kinds(deliver(c, prepare_b)), "control");
  EXPECT_EQ(kinds(deliver(c, prepare_a)), "control");
  EXPECT_EQ(kinds(deliver(a, prepare_b)), "control");
  EXPECT_EQ(kinds(deliver(b, prepare_a)), "control");
  EXPECT_EQ(kinds(deliver(a, control(b, 2, 1))), "control");
  EXPECT_EQ(kinds(deliver(a, control(c, 2, 1))), "control");
  const Bytes stale = audio(c, "old epoch");
  const Bytes execute = control(a, 3, 1);
  for (const Member* m : {&b, &c}) EXPECT_EQ(kinds(deliver(*m, execute)), "epoch_advanced,control");
  ASSERT_TRUE(qel_node_apply_transition(a.node, 1));
  qel_string_free(qel_node_drain_events(a.node));
  merge_received(b, commit_d);
  merge_received(c, commit_d);
  ASSERT_TRUE(qel_mls_finalize_commit(a.mls)) << last_error();
  for (const Member* m : {&a, &b, &c}) {
    EXPECT_EQ(qel_mls_epoch(m->mls), epoch + 1);
    EXPECT_EQ(qel_node_epoch(m->node), epoch + 1);
  }

  // Every stream restarts at 1 under the new epoch's keys.
  const Bytes after = audio(a, "after");
  EXPECT_EQ(node::decode_frame(after)->seq, 1u);
  got = deliver(b, after);
  ASSERT_EQ(kinds(got), "payload_received");
  EXPECT_EQ(got[0]["sequence_no"], 1);
  EXPECT_EQ(got[0]["plaintext_b64"], "YWZ0ZXI=");

  // A frame from before the transition: RESYNCING until a digest response.
  got = deliver(b, stale);
  EXPECT_EQ(kinds(got), "error,state_changed");
  EXPECT_EQ(got[0]["code"], 3);
  EXPECT_EQ(qel_node_state(b.node), 4);
  got = deliver(b, control(c, 6, 0));
  EXPECT_EQ(kinds(got), "state_changed,control");
  EXPECT_EQ(qel_node_state(b.node), 3);

  // A frame sealed under the old epoch's key but stamped with the new epoch
  // passes every check and does not open.
  node::FrameEnvelope forged = *node::decode_frame(stale);
  forged.ep = epoch + 1;
  got = deliver(b, node::encode_frame(forged));
  EXPECT_EQ(kinds(got), "error");
  EXPECT_EQ(got[0]["code"], 6);
  EXPECT_EQ(got[0]["reason"], "aead open: aead: authentication failed");

  for (const Member* m : {&a, &b, &c, &d}) {
    qel_node_destroy(m->node);
    qel_mls_destroy(m->mls);
  }
}

// A receiver opens each payload into the room its last delivered one held:
// payloads growing and shrinking, one past the room kept, an empty one and
// one that does not open each come out as sent.
TEST(NodeOverMlsSessions, PayloadsOfChangingSizesComeOutAsSent) {
  Member a = create_session(1, "alice"), b = create_session(2, "bob");
  auto [commit_b, welcome_b] = invite(a, b);
  ASSERT_TRUE(qel_mls_finalize_commit(a.mls)) << last_error();
  ASSERT_TRUE(qel_mls_accept_welcome(b.mls, welcome_b.data(), welcome_b.size())) << last_error();
  uint8_t gid[16];
  ASSERT_TRUE(qel_mls_group_id(a.mls, gid));
  for (Member* m : {&a, &b}) start_node(*m, gid);

  const size_t sizes[] = {1200, 3, 0, 160, 70000, 5, 2000, 1200};
  uint8_t fill = 0;
  for (size_t size : sizes) {
    std::string text(size, '\0');
    for (char& ch : text) ch = static_cast<char>(++fill);
    Bytes frame = payload(a, node::StreamType::kAudio, text);
    if (size == 5) {
      // A frame whose payload does not open, before the genuine one.
      node::FrameEnvelope bad = *node::decode_frame(frame);
      bad.pl[0] ^= 1;
      const json refused = deliver(b, node::encode_frame(bad));
      ASSERT_EQ(kinds(refused), "error");
      EXPECT_EQ(refused[0]["code"], 6);
    }
    const json got = deliver(b, frame);
    ASSERT_EQ(kinds(got), "payload_received") << size;
    EXPECT_EQ(got[0]["plaintext_b64"], codec::base64_encode(as_bytes(text))) << size;
  }

  for (const Member* m : {&a, &b}) {
    qel_node_destroy(m->node);
    qel_mls_destroy(m->mls);
  }
}

}  // namespace
}  // namespace quendrel
