// Mixed groups of our members and ts-mls members, and the checks that they
// stay in step: the same epoch, the same exporter output, the same epoch
// authenticator and the same members at the same leaves.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mls/group_test_fixture.h"
#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"
#include "ts_mls_member.h"

namespace quendrel::interop {

using mls::test::Client;

inline constexpr std::string_view kExporterLabel = "qel/audio";

// A ts-mls member, or a failed test when the driver does not start.
inline std::unique_ptr<TsMlsMember> start_peer(const std::string& name) {
  auto m = TsMlsMember::start(name);
  if (!m.ok()) {
    ADD_FAILURE() << "starting ts-mls (" << ts_mls_dir() << "): " << m.error().message;
    return nullptr;
  }
  return std::move(m).value();
}

// The peer must be installed before anything can run; without it the test
// fails with the way to install it.
class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string driver = ts_mls_dir() + "/driver.mjs";
    ASSERT_TRUE(std::ifstream(driver).good())
        << driver << " is missing: ctest installs it, or run scripts/install-ts-mls.sh <build-dir>";
  }
};

// Our key package as an MLSMessage, the form the driver takes.
inline Bytes key_package_message(const Client& c) {
  return mls::tls::serialize(mls::MLSMessage{1, c.key_package.key_package}).value();
}

inline mls::WireFormat wire_format_of(const Bytes& message) {
  auto m = mls::tls::deserialize<mls::MLSMessage>(message);
  EXPECT_TRUE(m.ok()) << m.error().message;
  return m.ok() ? m->wire_format() : mls::WireFormat::kPublicMessage;
}

inline void PrintTo(const TsMlsMember::Member& m, std::ostream* os) {
  *os << "leaf " << m.leaf_index << " " << std::string(m.identity.begin(), m.identity.end());
}

// A commit reaches one of our members: it must come as a PrivateMessage,
// and is staged and merged.
inline void merge_received(Client& c, const Bytes& commit) {
  EXPECT_EQ(wire_format_of(commit), mls::WireFormat::kPrivateMessage);
  c.apply_commit(commit);
}

// A commit reaches a ts-mls member, which must reach `epoch` (or, when
// removed, stay where it was and say so).
inline void expect_processed(TsMlsMember& m, const Bytes& commit, uint64_t epoch, bool removed = false) {
  auto p = m.process(commit);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->kind, "commit") << m.name();
  EXPECT_EQ(p->epoch, epoch) << m.name();
  EXPECT_EQ(p->removed, removed) << m.name();
}

struct View {
  std::string who;
  uint64_t epoch = 0;
  Bytes exported;
  Bytes authenticator;
  std::vector<TsMlsMember::Member> members;
};

inline View view_of(const Client& c, const std::string& who) {
  View v{who, c.group->epoch(), {}, to_bytes(c.group->epoch_authenticator()), {}};
  auto s = c.group->export_secret(as_bytes(kExporterLabel), {}, 32);
  EXPECT_TRUE(s.ok()) << who << ": " << s.error().message;
  if (s.ok()) v.exported = s->expose();
  for (mls::LeafIndex l : c.group->tree().occupied_leaves()) {
    v.members.push_back({l.value, c.group->tree().leaf(l)->credential.identity});
  }
  return v;
}

inline View view_of(TsMlsMember& m) {
  View v;
  v.who = "ts-mls " + m.name();
  auto epoch = m.epoch();
  auto exported = m.export_secret(std::string(kExporterLabel), {}, 32);
  auto auth = m.epoch_authenticator();
  auto members = m.members();
  for (const Error* e : {epoch.ok() ? nullptr : &epoch.error(), exported.ok() ? nullptr : &exported.error(),
                         auth.ok() ? nullptr : &auth.error(), members.ok() ? nullptr : &members.error()}) {
    if (e != nullptr) ADD_FAILURE() << e->message;
  }
  if (epoch.ok()) v.epoch = *epoch;
  if (exported.ok()) v.exported = *exported;
  if (auth.ok()) v.authenticator = *auth;
  if (members.ok()) v.members = *members;
  return v;
}

// Every member named, ours and theirs, is at `epoch` and agrees with the
// first on the exporter, the epoch authenticator and the membership.
inline void expect_in_step(uint64_t epoch, const std::vector<std::pair<Client*, std::string>>& ours,
                           const std::vector<TsMlsMember*>& theirs) {
  std::vector<View> views;
  for (const auto& [c, who] : ours) views.push_back(view_of(*c, who));
  for (TsMlsMember* m : theirs) views.push_back(view_of(*m));
  ASSERT_FALSE(views.empty());
  const View& first = views.front();
  EXPECT_EQ(first.exported.size(), 32u) << first.who;
  for (const View& v : views) {
    SCOPED_TRACE(v.who + " against " + first.who + " at epoch " + std::to_string(epoch));
    EXPECT_EQ(v.epoch, epoch);
    EXPECT_EQ(to_hex(v.exported), to_hex(first.exported));
    EXPECT_EQ(to_hex(v.authenticator), to_hex(first.authenticator));
    EXPECT_EQ(v.members, first.members);
  }
}

}  // namespace quendrel::interop
