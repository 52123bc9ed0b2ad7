#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mls/group_test_fixture.h"
#include "mls/storage/key_value_store.h"

namespace quendrel::mls::test {
namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(StoreLayout, RecordKeysAreLabelJsonAndVersion) {
  EXPECT_EQ(text_of(record_key("GroupState", Bytes{1, 2, 255})), std::string("GroupState[1,2,255]\0\x01", 21));
  Bytes k = record_key("EpochKeyPairs", JsonKey().bytes(Bytes{7}).number(3).number(0));
  EXPECT_EQ(text_of(k), std::string("EpochKeyPairs[[7],3,0]\0\x01", 24));

  Bytes id = signer_storage_id(Bytes(32, 9), kEd25519Scheme);
  ASSERT_EQ(id.size(), 32u + 22u + 2u);
  EXPECT_EQ(id[54], 0x08);
  EXPECT_EQ(id[55], 0x07);
}

TEST(StoreLayout, TreeIsWrittenInItsWireForm) {
  Client a("alice"), b("bob"), c("carol");
  a.create("alice");
  auto add = a.group->add_members({b.key_package.key_package, c.key_package.key_package});
  ASSERT_TRUE(add.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  auto rm = a.group->remove_members({2});
  ASSERT_TRUE(rm.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  EXPECT_EQ(encode_group_tree(a.group->tree()), tls::serialize(a.group->tree().to_wire()));
  EXPECT_EQ(*a.store->get(record_key(record::kTree, a.group->group_id())), tls::serialize(a.group->tree().to_wire()));
}

TEST(StoreLayout, GroupWritesItsRecords) {
  Client a("alice");
  a.create("alice");
  std::vector<std::string> labels;
  for (const auto& [key, value] : a.store->snapshot()) {
    std::string k = text_of(key);
    labels.push_back(k.substr(0, k.find('[')));
    EXPECT_EQ(key[key.size() - 2], 0x00);
    EXPECT_EQ(key[key.size() - 1], 0x01);
  }
  for (const char* want : {"GroupState", "GroupContext", "Tree", "InterimTranscriptHash", "ConfirmationTag",
                           "EpochSecrets", "MessageSecrets", "ResumptionPsk", "OwnLeafNodeIndex",
                           "MlsGroupJoinConfig", "EpochKeyPairs", "KeyPackage", "SignatureKeyPair",
                           "ProposalQueueRefs"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << want;
  }
}

// A copy of a member's store, as a state export and restore would make it.
std::shared_ptr<KeyValueStore> copy_store(const KeyValueStore& from) {
  auto s = std::make_shared<KeyValueStore>();
  s->replace(from.snapshot());
  return s;
}

TEST(StoreLoad, UnknownGroupIsAbsent) {
  Client a("alice");
  a.create("alice");
  auto g = Group::load(a.store, Bytes(16, 0));
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->has_value());
}

TEST(StoreLoad, LoadedGroupCarriesOnLikeTheOriginal) {
  Client a("alice"), b("bob"), c("carol");
  a.create("alice");
  auto add_b = a.group->add_members({b.key_package.key_package});
  ASSERT_TRUE(add_b.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  b.join(*add_b->welcome);

  // Alice's own commit is pending when her store is copied.
  auto add_c = a.group->add_members({c.key_package.key_package});
  ASSERT_TRUE(add_c.ok());
  auto loaded = Group::load(copy_store(*a.store), a.group->group_id());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  Group restored = std::move(**loaded);
  EXPECT_EQ(restored.status(), GroupStatus::kPendingCommit);
  EXPECT_EQ(restored.epoch(), 1u);
  EXPECT_EQ(restored.own_leaf(), a.group->own_leaf());
  EXPECT_EQ(restored.export_secret(as_bytes("qel/audio"), {}, 32)->expose(), a.exported());

  // The restored copy merges the same commit and lands where Bob and Carol do.
  ASSERT_TRUE(restored.merge_pending_commit().ok());
  b.apply_commit(add_c->commit);
  c.join(*add_c->welcome);
  EXPECT_EQ(restored.export_secret(as_bytes("qel/audio"), {}, 32)->expose(), b.exported());
  EXPECT_EQ(c.exported(), b.exported());

  // It also sends what the others accept.
  auto msg = restored.protect_application(as_bytes("from the copy"));
  ASSERT_TRUE(msg.ok());
  auto got = c.process(*msg);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got->application_data, to_bytes("from the copy"));
}

TEST(StoreLoad, LoadedGroupRemembersUsedGenerations) {
  Client a("alice"), b("bob");
  a.create("alice");
  auto add_b = a.group->add_members({b.key_package.key_package});
  ASSERT_TRUE(add_b.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  b.join(*add_b->welcome);
  auto msg = a.group->protect_application(as_bytes("once"));
  ASSERT_TRUE(msg.ok());
  ASSERT_TRUE(b.process(*msg).ok());
  // A copy taken after the message was read does not read it again.
  auto loaded = Group::load(copy_store(*b.store), b.group->group_id());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  auto m = tls::deserialize<MLSMessage>(*msg);
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE((*loaded)->process_message(*m).ok());
}

TEST(StoreLoad, InactiveStateSurvivesLoading) {
  Client a("alice"), b("bob");
  a.create("alice");
  auto add_b = a.group->add_members({b.key_package.key_package});
  ASSERT_TRUE(add_b.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  b.join(*add_b->welcome);
  auto rm = a.group->remove_members({1});
  ASSERT_TRUE(rm.ok());
  b.apply_commit(rm->commit);
  auto loaded = Group::load(copy_store(*b.store), b.group->group_id());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->status(), GroupStatus::kInactive);
  EXPECT_FALSE((*loaded)->export_secret(as_bytes("qel/audio"), {}, 32).ok());
}

TEST(ConcurrentKeyValueStore, ReadersAndWritersDoNotRace) {
  KeyValueStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        store.put(record_key("Psk", JsonKey().number(static_cast<uint64_t>(t)).number(static_cast<uint64_t>(i))),
                  Bytes(8, static_cast<uint8_t>(i)));
        (void)store.get(record_key("Psk", JsonKey().number(0).number(static_cast<uint64_t>(i))));
        if (i % 50 == 0) (void)store.snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.size(), 800u);
}

}  // namespace
}  // namespace quendrel::mls::test

namespace quendrel::mls::test {
namespace {

// Records filed under one group id but describing another group must not
// load: the group would then be saved, and searched for, under a third id.
TEST(StoreLoad, RecordsOfAnotherGroupUnderThisIdAreRefused) {
  Client a("alice");
  a.create("alice");
  const Bytes real = a.group->group_id();
  Bytes other = real;
  other[0] ^= 1;
  const std::string real_json = text_of(record_key("", real)).substr(0, text_of(record_key("", real)).size() - 2);
  const std::string other_json = text_of(record_key("", other)).substr(0, text_of(record_key("", other)).size() - 2);
  auto moved = std::make_shared<KeyValueStore>();
  KeyValueStore::Map entries;
  for (auto [key, value] : a.store->snapshot()) {
    std::string k = text_of(key);
    if (auto at = k.find(real_json); at != std::string::npos) k.replace(at, real_json.size(), other_json);
    entries.emplace(Bytes(k.begin(), k.end()), value);
  }
  moved->replace(std::move(entries));
  auto loaded = Group::load(moved, other);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "GroupContext record names another group");
}

}  // namespace
}  // namespace quendrel::mls::test
