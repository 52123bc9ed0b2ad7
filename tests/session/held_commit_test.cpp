// A received commit spends nothing before it merges: cleared, or held when
// the state blob was written, it can be processed again; and a commit the
// clear header rules out is refused before it is opened.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"
#include "session/session_fixture.h"

namespace quendrel::testing {
namespace {

constexpr std::string_view kTransition = "transition in progress: pending staged commit exists";

// Alice, Bob and Carol at epoch 2; Alice and Bob each have a commit of
// epoch 2 ready (an add and a removal), sent to Carol and not yet merged by
// anyone.
struct HeldCommits {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  uint32_t c = create_session("c");
  std::vector<uint32_t> others;
  Bytes from_a, from_b;

  HeldCommits() {
    Bytes kp_b = key_package_of(b);
    auto welcome = take(qel_mls_invite(a, kp_b.data(), kp_b.size()));
    EXPECT_TRUE(welcome && qel_mls_accept_welcome(b, welcome->data(), welcome->size())) << last_error();
    Invite join_c = invite_full(a, key_package_of(c));
    EXPECT_EQ(qel_mls_process_message(b, join_c.commit.data(), join_c.commit.size()), 1) << last_error();
    EXPECT_TRUE(qel_mls_finalize_commit(b));
    EXPECT_TRUE(qel_mls_finalize_commit(a));
    EXPECT_TRUE(qel_mls_accept_welcome(c, join_c.welcome.data(), join_c.welcome.size())) << last_error();
    uint32_t d = create_session("d");
    others.push_back(d);
    from_a = invite_full(a, key_package_of(d)).commit;
    auto removal = take(qel_mls_remove(b, 0));
    EXPECT_TRUE(removal) << last_error();
    from_b = removal.value_or(Bytes{});
  }
  ~HeldCommits() {
    for (uint32_t h : {a, b, c}) qel_mls_destroy(h);
    for (uint32_t h : others) qel_mls_destroy(h);
  }

  int process(uint32_t member, const Bytes& m) { return qel_mls_process_message(member, m.data(), m.size()); }

  // Carol as a new process restores her: from a blob written now.
  uint32_t restore_c() {
    auto blob = take(qel_mls_export_state(c));
    EXPECT_TRUE(blob) << last_error();
    uint32_t r = blob ? qel_mls_restore_state(blob->data(), blob->size()) : 0;
    EXPECT_NE(r, 0u) << last_error();
    others.push_back(r);
    return r;
  }
};

// The member has merged the same commit as `peer` and holds the same keys.
void expect_with(uint32_t member, uint32_t peer) {
  EXPECT_EQ(qel_mls_epoch(member), qel_mls_epoch(peer));
  for (uint8_t kind = 0; kind < 4; ++kind) EXPECT_EQ(export_key(member, kind), export_key(peer, kind));
}

Bytes with_broken_sender_data(const Bytes& msg) {
  auto m = mls::tls::deserialize<mls::MLSMessage>(msg);
  EXPECT_TRUE(m.ok());
  std::get<mls::PrivateMessage>(m->message).encrypted_sender_data[0] ^= 0x01;
  return mls::tls::serialize(*m).value();
}

Bytes with_broken_tag(Bytes msg) {
  msg.back() ^= 0x01;  // the content ciphertext ends the message
  return msg;
}

// While a commit is held, another commit is refused by its content type,
// before anything of it is opened: a damaged one gets the same answer as a
// genuine one, and nothing is spent, so the genuine one can be processed
// once the held commit is cleared.
TEST(HeldCommit, SecondCommitIsRefusedBeforeItIsOpened) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> change;
  };
  const Case cases[] = {
      {"broken content tag", with_broken_tag},
      {"broken sender data", with_broken_sender_data},
  };
  // A lambda, so that a failed assertion ends its row only.
  auto row = [](const Case& c) {
    HeldCommits g;
    ASSERT_EQ(g.process(g.c, g.from_a), 1) << last_error();
    EXPECT_EQ(g.process(g.c, c.change(g.from_b)), 0);
    EXPECT_EQ(last_error(), kTransition);
    EXPECT_EQ(g.process(g.c, g.from_b), 0);
    EXPECT_EQ(last_error(), kTransition);

    ASSERT_TRUE(qel_mls_clear_pending_commit(g.c));
    ASSERT_EQ(g.process(g.c, g.from_b), 1) << last_error();
    ASSERT_TRUE(qel_mls_finalize_commit(g.c));
    ASSERT_TRUE(qel_mls_finalize_commit(g.b));
    expect_with(g.c, g.b);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row(c);
  }
}

// Every way back from a held commit ends with the same commit processed
// again and merged into the epoch its sender and the other members reach;
// once merged, it is not taken a second time.
TEST(HeldCommit, IsNotSpentUntilMerged) {
  struct Case {
    const char* name;
    // Leaves Carol (or the member that stands for her, returned) at epoch 2
    // with nothing held, after she held Alice's commit.
    std::function<uint32_t(HeldCommits&)> step_back;
  };
  const Case cases[] = {
      {"cleared",
       [](HeldCommits& g) {
         EXPECT_TRUE(qel_mls_clear_pending_commit(g.c));
         return g.c;
       }},
      {"restored from a blob written while it was held",
       [](HeldCommits& g) { return g.restore_c(); }},
      {"restored, and finalized with nothing held",
       [](HeldCommits& g) {
         uint32_t r = g.restore_c();
         EXPECT_TRUE(qel_mls_finalize_commit(r));
         EXPECT_EQ(qel_mls_epoch(r), 2u);
         return r;
       }},
      {"cleared after a second commit was refused",
       [](HeldCommits& g) {
         EXPECT_EQ(g.process(g.c, g.from_b), 0);
         EXPECT_EQ(last_error(), kTransition);
         EXPECT_TRUE(qel_mls_clear_pending_commit(g.c));
         return g.c;
       }},
  };
  auto row = [](const Case& c) {
    HeldCommits g;
    ASSERT_EQ(g.process(g.c, g.from_a), 1) << last_error();
    uint32_t carol = c.step_back(g);
    ASSERT_NE(carol, 0u);
    EXPECT_EQ(qel_mls_epoch(carol), 2u);

    ASSERT_EQ(g.process(carol, g.from_a), 1) << last_error();
    ASSERT_TRUE(qel_mls_finalize_commit(carol));
    ASSERT_TRUE(qel_mls_finalize_commit(g.a));
    ASSERT_EQ(g.process(g.b, g.from_a), 1) << last_error();
    ASSERT_TRUE(qel_mls_finalize_commit(g.b));
    EXPECT_EQ(qel_mls_epoch(carol), 3u);
    expect_with(carol, g.a);
    expect_with(carol, g.b);

    EXPECT_EQ(g.process(carol, g.from_a), 0);
    EXPECT_EQ(last_error(), "mls: process: message is for epoch 2, the group is at epoch 3");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row(c);
  }
}

}  // namespace
}  // namespace quendrel::testing
