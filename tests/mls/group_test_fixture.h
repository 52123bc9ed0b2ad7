// Members of in-memory groups for the group tests: each with its own store,
// signer and key package, and helpers to pass messages between them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"

namespace quendrel::mls::test {

// Store, signer and key package exist from construction; group stays empty until create or join,
// and the other members dereference it, so one of those two must run first.
struct Client {
  std::shared_ptr<KeyValueStore> store = std::make_shared<KeyValueStore>();
  SignatureKeyPair signer = SignatureKeyPair::generate();
  KeyPackageBundle key_package;
  std::optional<Group> group;

  // The key package goes both into the field, whose inner key_package an adder passes to
  // add_members, and into the store, which with the Welcome is all that join passes to
  // Group::join.
  explicit Client(const std::string& name) {
    store_signer(*store, signer);
    auto kp = build_key_package(signer, Credential::basic(to_bytes(name)), wall_clock_now());
    EXPECT_TRUE(kp.ok());
    key_package = std::move(kp).value();
    store_key_package(*store, key_package);
  }

  void create(const std::string& name) {
    auto g = Group::create(store, signer, Credential::basic(to_bytes(name)));
    ASSERT_TRUE(g.ok()) << g.error().message;
    group.emplace(std::move(g).value());
  }

  // std::get throws if the decoded message is not a Welcome; a failed assertion returns early and
  // leaves group empty.
  void join(const Bytes& welcome_msg) {
    auto m = tls::deserialize<MLSMessage>(welcome_msg);
    ASSERT_TRUE(m.ok()) << m.error().message;
    auto g = Group::join(store, std::get<Welcome>(m->message));
    ASSERT_TRUE(g.ok()) << g.error().message;
    group.emplace(std::move(g).value());
  }

  // Decoding failures come back as errors instead of failing the test, so callers can check
  // refusals of bad bytes.
  Result<ProcessedMessage> process(const Bytes& msg) {
    auto m = tls::deserialize<MLSMessage>(msg);
    if (!m.ok()) return std::move(m).error();
    return group->process_message(*m);
  }

  // Processes a commit and merges it at once.
  void apply_commit(const Bytes& msg) {
    auto p = process(msg);
    ASSERT_TRUE(p.ok()) << p.error().message;
    ASSERT_TRUE(p->staged_commit.has_value());
    auto merged = group->merge_staged_commit(std::move(*p->staged_commit));
    ASSERT_TRUE(merged.ok()) << merged.error().message;
  }

  // 32 bytes under the label qel/audio with an empty context; empty bytes on failure make a
  // comparison fail rather than read a missing value.
  Bytes exported() const {
    auto s = group->export_secret(as_bytes("qel/audio"), {}, 32);
    EXPECT_TRUE(s.ok());
    return s.ok() ? s->expose() : Bytes{};
  }
};

// Alice, Bob and Carol in one group at epoch 2.
struct Trio {
  Client a{"alice"}, b{"bob"}, c{"carol"};
  // Bob's commit with no proposals, merged by Bob, must then be applied by both Alice and Carol,
  // or their epochs and secrets part from his.
  Trio() {
    a.create("alice");
    auto add = a.group->add_members({b.key_package.key_package, c.key_package.key_package});
    EXPECT_TRUE(add.ok());
    EXPECT_TRUE(a.group->merge_pending_commit().ok());
    b.join(*add->welcome);
    c.join(*add->welcome);
    auto upd = b.group->commit({}, true);
    EXPECT_TRUE(upd.ok());
    EXPECT_TRUE(b.group->merge_pending_commit().ok());
    a.apply_commit(upd->commit);
    c.apply_commit(upd->commit);
  }
};

// Every client that holds an active group agrees on the epoch, the exporter
// and the epoch authenticator.
inline void expect_agreement(const std::vector<Client*>& clients) {
  ASSERT_FALSE(clients.empty());
  const Group& first = *clients[0]->group;
  for (const Client* c : clients) {
    EXPECT_EQ(c->group->epoch(), first.epoch());
    EXPECT_EQ(c->exported(), clients[0]->exported());
    // The four-iterator std::equal also fails when the authenticators differ in length; every
    // client, clients[0] included, must hold a group.
    EXPECT_TRUE(std::equal(c->group->epoch_authenticator().begin(), c->group->epoch_authenticator().end(),
                           first.epoch_authenticator().begin(), first.epoch_authenticator().end()));
    EXPECT_EQ(c->group->context().tree_hash, first.context().tree_hash);
  }
}

}  // namespace quendrel::mls::test
