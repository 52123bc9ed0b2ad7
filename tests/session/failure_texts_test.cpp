// Every refusal of the qel_mls_* functions, with its exact text and the state
// it leaves behind.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <string>
#include <vector>

#include "common/byte_writer.h"
#include "mls/group/key_package_bundle.h"
#include "mls/group/signer.h"
#include "session/mls_session.h"
#include "session/session_fixture.h"

namespace quendrel::testing {
namespace {

// The exact refusal text when a commit is already held; the second-commit test and the display
// test both compare against this one constant, and its size is pinned at 52 bytes.
constexpr std::string_view kTransition = "transition in progress: pending staged commit exists";

// One refusal case: a label for the trace, a call that returns true only if it reported failure,
// and the last error it must leave.
struct Failure {
  const char* name;
  std::function<bool()> call;  // true when the call reported failure
  std::string text;            // exact text, or a prefix when ending in "…"
};

// Runs the cases in list order and reads last_error() right after each call, so the cases in one
// list share the session state and each later case sees what the earlier ones left.
void expect_failures(const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call());
    std::string got = last_error();
    // The ellipsis takes three bytes in UTF-8, so a text that ends in those bytes is matched as a
    // prefix, and the error must be longer than that prefix, meaning an inner cause was appended.
    if (c.text.size() >= 3 && c.text.substr(c.text.size() - 3) == "…") {
      std::string prefix = c.text.substr(0, c.text.size() - 3);
      EXPECT_TRUE(starts_with(got, prefix)) << got;
      EXPECT_GT(got.size(), prefix.size()) << "no inner description";
    } else {
      EXPECT_EQ(got, c.text);
    }
  }
}

// A refused call returns a buffer with null data and zero length and capacity; the buffer is freed
// on both paths, so a call that wrongly succeeds leaks nothing and counts as not failed.
bool failed(ByteBuffer b) {
  bool f = b.data == nullptr && b.len == 0 && b.cap == 0;
  qel_buffer_free(b);
  return f;
}

// Takes its bytes by value, so the caller's copy stays intact; the trailing zero byte makes
// otherwise valid input carry one byte too many.
Bytes with_extra_byte(Bytes b) {
  b.push_back(0);
  return b;
}

// A genuine key package whose lifetime ended before now.
Bytes expired_key_package() {
  auto signer = mls::SignatureKeyPair::generate();
  // 100 days is 8,640,000 seconds; passing this time to the builder places the package's lifetime
  // in the past while its signature stays genuine.
  uint64_t long_ago = mls::wall_clock_now() - 100ull * 24 * 3600;
  auto bundle = mls::build_key_package(signer, mls::Credential::basic({'o', 'l', 'd'}), long_ago);
  EXPECT_TRUE(bundle.ok());
  return session::encode_key_package(bundle->key_package).value();
}

// A group of two: the creator and one member, both at epoch 1.
struct TwoMembers {
  // Members are initialised in declaration order before the constructor body runs, so both handles
  // exist by the time the invite is made.
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  TwoMembers() {
    Bytes kp = key_package_of(b);
    // qel_mls_invite merges its own commit at once, which is why a is at epoch 1 without a
    // finalize call.
    auto welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
    EXPECT_TRUE(welcome);
    EXPECT_TRUE(qel_mls_accept_welcome(b, welcome->data(), welcome->size())) << last_error();
  }
  ~TwoMembers() {
    // Destroying a handle that is already gone does nothing, so tests that destroy a or b early
    // still end cleanly here.
    qel_mls_destroy(a);
    qel_mls_destroy(b);
  }
};

TEST(SessionFailures, UnknownHandle) {
  uint32_t gone = create_session("gone");
  qel_mls_destroy(gone);
  qel_mls_destroy(gone);  // a second destroy does nothing
  const Bytes some = {1, 2, 3};
  uint8_t out[16];
  // Filling the output with 0xAA lets the check after the cases show that the refused group_id
  // call wrote none of its 16 bytes.
  std::memset(out, 0xAA, sizeof out);
  expect_failures({
      {"group_id", [&] { return !qel_mls_group_id(gone, out); }, "invalid MLS handle"},
      {"export_key_package", [&] { return failed(qel_mls_export_key_package(gone)); }, "invalid MLS handle"},
      {"accept_welcome", [&] { return !qel_mls_accept_welcome(gone, some.data(), some.size()); }, "invalid MLS handle"},
      {"process_message", [&] { return qel_mls_process_message(gone, some.data(), some.size()) == 0; },
       "invalid MLS handle"},
      {"finalize", [&] { return !qel_mls_finalize_commit(gone); }, "invalid MLS handle"},
      {"clear", [&] { return !qel_mls_clear_pending_commit(gone); }, "invalid MLS handle"},
      {"invite", [&] { return failed(qel_mls_invite(gone, some.data(), some.size())); }, "invalid MLS handle"},
      {"invite_full", [&] { return failed(qel_mls_invite_full(gone, some.data(), some.size())); }, "invalid MLS handle"},
      {"remove", [&] { return failed(qel_mls_remove(gone, 0)); }, "invalid MLS handle"},
      {"export_state", [&] { return failed(qel_mls_export_state(gone)); }, "invalid MLS handle"},
  });
  for (uint8_t v : out) EXPECT_EQ(v, 0xAA);
  // qel_mls_epoch answers 0 and leaves the last error as it was.
  EXPECT_EQ(qel_mls_epoch(gone), 0u);
  // The error still shown is the one from export_state, the last case in the list, because
  // qel_mls_epoch sets no error of its own.
  EXPECT_EQ(last_error(), "invalid MLS handle");
}

TEST(SessionFailures, KeyPackageInputLeavesGroupUnchanged) {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  Bytes kp = key_package_of(b);
  Bytes tampered = kp;
  tampered.back() ^= 0x01;  // inside the key package's signature
  Bytes expired = expired_key_package();
  struct Input {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // Two checks run in order: parse, which catches framing faults such as missing or extra bytes,
  // then validate, where both the signature and the lifetime faults surface with their own inner
  // causes.
  const std::vector<Input> inputs = {
      {"empty", {}, "kp parse: input ended early"},
      {"extra byte", with_extra_byte(kp), "kp parse: bytes left over"},
      {"tampered signature", tampered, "kp validate: …"},
      {"expired lifetime", expired, "kp validate: …"},
  };
  std::vector<Failure> cases;
  // Each lambda captures the loop element by reference; these point into inputs, which outlives
  // expect_failures. Each input is tried against both invite entry points, eight cases in all.
  for (const auto& in : inputs) {
    cases.push_back({in.name, [&] { return failed(qel_mls_invite(a, in.bytes.data(), in.bytes.size())); }, in.text});
    cases.push_back(
        {in.name, [&] { return failed(qel_mls_invite_full(a, in.bytes.data(), in.bytes.size())); }, in.text});
  }
  expect_failures(cases);
  // Epoch 0 and operational status after all eight refusals show that no commit was merged and
  // none was left pending.
  EXPECT_EQ(qel_mls_epoch(a), 0u);
  EXPECT_EQ(status_of(a), mls::GroupStatus::kOperational);
  qel_mls_destroy(a);
  qel_mls_destroy(b);
}

TEST(SessionFailures, KeyPackageBeyondAVectorIsRefusedUnread) {
  uint32_t a = create_session("a");
  // Zero pages, refused by their length alone: a key package's reference
  // hashes it as one vector, which cannot be longer.
  const size_t size = size_t{1} << 30;
  // An anonymous read-only mapping of 2^30 bytes, one more than the limit; its pages are reserved
  // but never touched, so the refusal can only have come from the length.
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const auto* kp = static_cast<const uint8_t*>(pages);
  expect_failures({
      {"invite", [&] { return failed(qel_mls_invite(a, kp, size)); }, "kp parse: key package longer than 2^30 - 1 bytes"},
      {"invite_full", [&] { return failed(qel_mls_invite_full(a, kp, size)); },
       "kp parse: key package longer than 2^30 - 1 bytes"},
  });
  munmap(pages, size);
  qel_mls_destroy(a);
}

TEST(SessionFailures, IdentityBeyondAVectorIsRefusedUnread) {
  // Zero pages, refused by their length alone: the identity is the key
  // package leaf's credential, one vector.
  const size_t size = size_t{1} << 30;
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  // The identity limit is checked before the key package is built, so creation fails and no handle
  // is issued.
  EXPECT_EQ(qel_mls_create(static_cast<const uint8_t*>(pages), size), 0u);
  EXPECT_EQ(last_error(), "mls: kp: credential identity longer than 2^30 - 1 bytes");
  munmap(pages, size);
}

TEST(SessionFailures, WelcomesAndMessages) {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  uint32_t stranger = create_session("stranger");
  // invite_full returns the commit and the welcome apart and leaves a's commit pending, so a stays
  // at the commit's epoch for the extra-byte message case.
  Invite inv = invite_full(a, key_package_of(b));
  const Bytes empty;
  expect_failures({
      {"welcome empty", [&] { return !qel_mls_accept_welcome(b, empty.data(), 0); }, "mls: welcome parse: …"},
      {"welcome extra byte",
       [&] {
         Bytes w = with_extra_byte(inv.welcome);
         return !qel_mls_accept_welcome(b, w.data(), w.size());
       },
       "mls: welcome parse: bytes left over"},
      {"commit as welcome", [&] { return !qel_mls_accept_welcome(b, inv.commit.data(), inv.commit.size()); },
       "mls: expected welcome, got PrivateMessage…"},
      {"welcome for another key package",
       [&] { return !qel_mls_accept_welcome(stranger, inv.welcome.data(), inv.welcome.size()); }, "mls: staged: …"},
      {"message empty", [&] { return qel_mls_process_message(b, empty.data(), 0) == 0; }, "mls: msg parse: …"},
      // To a member of the commit's group and epoch: the header passes and the
      // body is read.
      {"message extra byte",
       [&] {
         Bytes c = with_extra_byte(inv.commit);
         return qel_mls_process_message(a, c.data(), c.size()) == 0;
       },
       "mls: msg parse: bytes left over"},
      {"welcome as message", [&] { return qel_mls_process_message(b, inv.welcome.data(), inv.welcome.size()) == 0; },
       "mls: expected protocol message, got Welcome…"},
      {"commit of another group",
       [&] { return qel_mls_process_message(stranger, inv.commit.data(), inv.commit.size()) == 0; },
       "mls: process: message is for another group"},
      // The header rules the message out before its body is read.
      {"commit of another group with an extra byte",
       [&] {
         Bytes c = with_extra_byte(inv.commit);
         return qel_mls_process_message(stranger, c.data(), c.size()) == 0;
       },
       "mls: process: message is for another group"},
  });
  // None of the refused welcomes joined b to the group.
  EXPECT_EQ(qel_mls_epoch(b), 0u);
  ASSERT_TRUE(qel_mls_accept_welcome(b, inv.welcome.data(), inv.welcome.size())) << last_error();
  // A successful call resets the last error to empty.
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(qel_mls_epoch(b), 1u);
  // The key package's record went with the first join.
  expect_failures({{"welcome twice", [&] { return !qel_mls_accept_welcome(b, inv.welcome.data(), inv.welcome.size()); },
                    "mls: staged: …"}});
  // The key package itself stays exportable.
  EXPECT_FALSE(key_package_of(b).empty());
  for (uint32_t h : {a, b, stranger}) qel_mls_destroy(h);
}

// The front of a protocol message up to its content, with nothing behind
// it: decoding the whole message would fail ("msg parse: input ended
// early"), so a refusal that names the header proves the body was never
// read.
struct Header {
  // The defaults describe a member's commit in the clear at epoch 1; each case changes only the
  // fields it needs.
  uint16_t version = 1;
  uint16_t wire_format = 1;  // PublicMessage
  Bytes group_id;
  uint64_t epoch = 1;
  uint8_t sender_type = 1;  // member
  uint8_t content_type = 3;  // commit
  uint16_t proposal_type = 3;  // remove, for proposals

  Bytes bytes() const {
    ByteWriter w;
    w.u16be(version);
    w.u16be(wire_format);
    // The group id length is written as one byte, which is enough for the 16-byte ids used here.
    w.u8(static_cast<uint8_t>(group_id.size()));
    w.bytes(group_id);
    w.u64be(epoch);
    // Only a PublicMessage carries the sender and authenticated data here; with wire format 2 the
    // content type follows the epoch directly.
    if (wire_format == 1) {
      w.u8(sender_type);
      // Sender types 1 and 2 are followed by a four-byte index, written as zero.
      if (sender_type <= 2) w.u32be(0);
      w.u8(0);  // authenticated data
    }
    w.u8(content_type);
    // The proposal type is written only for a proposal in the clear, so the new-member cases can
    // choose which proposal they claim to be.
    if (wire_format == 1 && content_type == 2) w.u16be(proposal_type);
    return w.take();
  }
};

TEST(SessionFailures, HeaderRulesOutMessagesBeforeTheirBody) {
  TwoMembers g;
  Header h;
  h.group_id.resize(16);
  // Taking b's own group id means the unchanged header passes the group check and fails only on
  // the member rule below.
  ASSERT_TRUE(qel_mls_group_id(g.b, h.group_id.data()));
  // Each case edits a copy, so no change leaks into the next case.
  auto with = [&](auto change) {
    Header x = h;
    change(x);
    return x.bytes();
  };
  struct Case {
    const char* name;
    Bytes message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"version 2", with([](Header& x) { x.version = 2; }), "mls: process: unsupported protocol version"},
      {"another group", with([](Header& x) { x.group_id[0] ^= 1; }), "mls: process: message is for another group"},
      {"another epoch", with([](Header& x) { x.epoch = 0; }),
       "mls: process: message is for epoch 0, the group is at epoch 1"},
      {"private message of another epoch", with([](Header& x) { x.wire_format = 2, x.epoch = 7; }),
       "mls: process: message is for epoch 7, the group is at epoch 1"},
      {"member commit in the clear", h.bytes(),
       "mls: process: handshake messages of members must be PrivateMessages"},
      {"external sender", with([](Header& x) { x.sender_type = 2; }),
       "mls: process: the group knows no external senders"},
      {"external commit", with([](Header& x) { x.sender_type = 4; }), "mls: process: external commits are not accepted"},
      {"application data from a new member", with([](Header& x) { x.sender_type = 3, x.content_type = 1; }),
       "mls: process: application data in a PublicMessage"},
      {"new member's remove", with([](Header& x) { x.sender_type = 3, x.content_type = 2; }),
       "mls: process: a new member may propose only its own Add"},
      {"new member's add: the body is read", with([](Header& x) { x.sender_type = 3, x.content_type = 2, x.proposal_type = 1; }),
       "mls: msg parse: input ended early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qel_mls_process_message(g.b, c.message.data(), c.message.size()), 0);
    EXPECT_EQ(last_error(), c.text);
  }
  // Ten refusals later b has not moved off epoch 1.
  EXPECT_EQ(qel_mls_epoch(g.b), 1u);
}

TEST(SessionFailures, RemovalRangeAndPendingCommit) {
  TwoMembers g;
  // Index 2 equals the group size of 2 and is the first index refused.
  expect_failures({{"index at size", [&] { return failed(qel_mls_remove(g.a, 2)); },
                    "mls: leaf_index 2 out of range (group size 2)"}});
  uint32_t c = create_session("c");
  Invite inv = invite_full(g.a, key_package_of(c));
  ASSERT_FALSE(inv.commit.empty());
  Bytes kp_d = key_package_of(create_session("d"));
  expect_failures({
      // The range check comes first, whatever the state.
      {"out of range while pending", [&] { return failed(qel_mls_remove(g.a, 7)); },
       "mls: leaf_index 7 out of range (group size 2)"},
      {"in range while pending", [&] { return failed(qel_mls_remove(g.a, 1)); }, "mls: remove_members: …"},
      {"second add while pending", [&] { return failed(qel_mls_invite_full(g.a, kp_d.data(), kp_d.size())); },
       "mls: add_members: …"},
      {"invite while pending", [&] { return failed(qel_mls_invite(g.a, kp_d.data(), kp_d.size())); },
       "mls: add_members: …"},
  });
  // The refused calls left the pending add in place and the epoch unchanged, because that commit
  // is not merged until finalize.
  EXPECT_EQ(status_of(g.a), mls::GroupStatus::kPendingCommit);
  EXPECT_EQ(qel_mls_epoch(g.a), 1u);
  // Clearing drops the pending commit without moving the epoch, which is what lets the next
  // invite_full succeed.
  ASSERT_TRUE(qel_mls_clear_pending_commit(g.a));
  EXPECT_EQ(qel_mls_epoch(g.a), 1u);
  auto again = take(qel_mls_invite_full(g.a, kp_d.data(), kp_d.size()));
  EXPECT_TRUE(again) << last_error();
  qel_mls_destroy(c);
}

// Leaf indices are checked against the tree's width, not the member count:
// after leaf 1 of four is removed, three members sit at leaves 0, 2 and 3.
TEST(SessionFailures, RemovalAfterABlankLeaf) {
  uint32_t a = create_session("a");
  std::vector<uint32_t> others;
  for (const char* name : {"b", "c", "d"}) {
    others.push_back(create_session(name));
    Bytes kp = key_package_of(others.back());
    ASSERT_TRUE(take(qel_mls_invite(a, kp.data(), kp.size()))) << last_error();
  }
  // qel_mls_remove leaves its commit pending, so the finalize that follows is what blanks leaf 1
  // and moves the epoch.
  ASSERT_TRUE(take(qel_mls_remove(a, 1))) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(a));
  struct Case {
    const char* name;
    uint32_t leaf;
    std::string text;  // empty: the removal is made
  };
  // Leaf 3 is still in range because the tree keeps a width of four after the removal; leaf 4
  // equals that width.
  const std::vector<Case> cases = {
      {"member at the highest leaf", 3, ""},
      {"blank leaf", 1, "mls: remove_members: leaf 1 is blank: no member sits there"},
      {"at the leaf count", 4, "mls: leaf_index 4 out of range (group size 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto commit = take(qel_mls_remove(a, c.leaf));
    if (c.text.empty()) {
      EXPECT_TRUE(commit) << last_error();
      // Clearing the commit returns a to the operational state, so each case starts where the
      // previous one did.
      ASSERT_TRUE(qel_mls_clear_pending_commit(a));
    } else {
      EXPECT_FALSE(commit);
      EXPECT_EQ(last_error(), c.text);
    }
    EXPECT_EQ(status_of(a), mls::GroupStatus::kOperational);
  }
  qel_mls_destroy(a);
  for (uint32_t h : others) qel_mls_destroy(h);
}

TEST(SessionFailures, SecondCommitWhileOneIsHeld) {
  // Three members; a and b each commit at the same epoch, c receives both.
  TwoMembers g;
  uint32_t c = create_session("c");
  Invite join_c = invite_full(g.a, key_package_of(c));
  // The return value 1 means b holds the commit; its epoch moves only when it calls finalize.
  ASSERT_EQ(qel_mls_process_message(g.b, join_c.commit.data(), join_c.commit.size()), 1);
  ASSERT_TRUE(qel_mls_finalize_commit(g.b));
  ASSERT_TRUE(qel_mls_finalize_commit(g.a));
  ASSERT_TRUE(qel_mls_accept_welcome(c, join_c.welcome.data(), join_c.welcome.size())) << last_error();

  Invite from_a = invite_full(g.a, key_package_of(create_session("d")));
  // Leaf 2 is c, so b's removal targets the member that will receive both commits.
  auto from_b = take(qel_mls_remove(g.b, 2));
  ASSERT_TRUE(from_b) << last_error();
  // c now holds a's commit; from here on both a message and a new commit of its own are refused
  // with the transition text.
  EXPECT_EQ(qel_mls_process_message(c, from_a.commit.data(), from_a.commit.size()), 1);
  Bytes kp_e = key_package_of(create_session("e"));
  expect_failures({
      {"second commit", [&] { return qel_mls_process_message(c, from_b->data(), from_b->size()) == 0; },
       std::string(kTransition)},
      // Refused before any commit is made.
      {"invite while held", [&] { return failed(qel_mls_invite(c, kp_e.data(), kp_e.size())); },
       std::string(kTransition)},
  });
  // c is still at epoch 2 and operational after both refusals: the held commit has not changed its
  // epoch or status yet.
  EXPECT_EQ(status_of(c), mls::GroupStatus::kOperational);
  EXPECT_EQ(qel_mls_epoch(c), 2u);

  // a has its own commit pending and receives b's: b's goes first and
  // discards a's own.
  EXPECT_EQ(qel_mls_process_message(g.a, from_b->data(), from_b->size()), 1);
  ASSERT_TRUE(qel_mls_finalize_commit(g.a));
  EXPECT_EQ(qel_mls_epoch(g.a), 3u);
  EXPECT_EQ(status_of(g.a), mls::GroupStatus::kOperational);
  // A finalize with nothing pending still succeeds and leaves the epoch unchanged.
  ASSERT_TRUE(qel_mls_finalize_commit(g.a));  // nothing left: a's own add is gone
  EXPECT_EQ(qel_mls_epoch(g.a), 3u);
  // c's held commit is the first one (a's add), which it merges now.
  ASSERT_TRUE(qel_mls_finalize_commit(c)) << last_error();
  EXPECT_EQ(qel_mls_epoch(c), 3u);
  ASSERT_TRUE(qel_mls_finalize_commit(c));
  EXPECT_EQ(qel_mls_epoch(c), 3u);
  qel_mls_destroy(c);
}

TEST(SessionFailures, ErrorDisplayTexts) {
  using session::MlsSessionError;
  // Message errors gain the "mls: " prefix; the aead and transition texts are shown without it.
  EXPECT_EQ(session::fmt_mls_session_error(MlsSessionError::message("kp: bad")), "mls: kp: bad");
  EXPECT_EQ(session::fmt_mls_session_error(MlsSessionError::aead()), "aead: authentication failed");
  EXPECT_EQ(session::fmt_mls_session_error(MlsSessionError::transition_in_progress()), kTransition);
  EXPECT_EQ(kTransition.size(), 52u);
}

}  // namespace
}  // namespace quendrel::testing
