/*
 * Tests how a group lays out its persistent records in the key-value store and how it loads them
 * back. Each record key is a label, then a JSON rendering of its key parts, then two trailing
 * bytes. The layout tests pin these keys, the wire form of the tree record and the labels a new
 * group writes. The load tests copy a member's whole store through snapshot and replace, rebuild
 * the group with Group::load, and check that pending commits, used message generations and
 * inactive status carry over. The last part damages Bob's records one at a time and expects a
 * named refusal from load each time; the store is also driven from four threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_writer.h"
#include "mls/forgery.h"
#include "mls/group_test_fixture.h"
#include "mls/limits.h"
#include "mls/storage/key_value_store.h"

namespace quendrel::mls::test {
namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(StoreLayout, RecordKeysAreLabelJsonAndVersion) {
  // Label, then the id's bytes as a JSON array, then bytes 0x00 and 0x01: 10 + 9 + 2 = 21 bytes.
  EXPECT_EQ(text_of(record_key("GroupState", Bytes{1, 2, 255})), std::string("GroupState[1,2,255]\0\x01", 21));
  // A bytes part nests as its own array, and numbers follow as plain JSON numbers: 13 + 9 + 2 = 24
  // bytes.
  Bytes k = record_key("EpochKeyPairs", JsonKey().bytes(Bytes{7}).number(3).number(0));
  EXPECT_EQ(text_of(k), std::string("EpochKeyPairs[[7],3,0]\0\x01", 24));

  Bytes id = signer_storage_id(Bytes(32, 9), kEd25519Scheme);
  // For a 32-byte public key the id is 56 bytes long, and its last two bytes are pinned.
  ASSERT_EQ(id.size(), 32u + 22u + 2u);
  EXPECT_EQ(id[54], 0x08);
  EXPECT_EQ(id[55], 0x07);
}

TEST(StoreLayout, TreeIsWrittenInItsWireForm) {
  // Two members are added and leaf 2 is then removed, so the tree has changed since it grew, and
  // its stored form must still equal the serialized wire tree.
  Client a("alice"), b("bob"), c("carol");
  a.create("alice");
  auto add = a.group->add_members({b.key_package.key_package, c.key_package.key_package});
  ASSERT_TRUE(add.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  auto rm = a.group->remove_members({2});
  ASSERT_TRUE(rm.ok());
  ASSERT_TRUE(a.group->merge_pending_commit().ok());
  EXPECT_EQ(encode_group_tree(a.group->tree()).value(), tls::serialize(a.group->tree().to_wire()).value());
  // The record under kTree for the group id holds exactly those wire bytes.
  EXPECT_EQ(*a.store->get(record_key(record::kTree, a.group->group_id())), tls::serialize(a.group->tree().to_wire()).value());
}

TEST(StoreLayout, GroupWritesItsRecords) {
  Client a("alice");
  a.create("alice");
  std::vector<std::string> labels;
  // A label is read as the text before the first '['; every key must end in the same two bytes.
  for (const auto& [key, value] : a.store->snapshot()) {
    std::string k = text_of(key);
    labels.push_back(k.substr(0, k.find('[')));
    EXPECT_EQ(key[key.size() - 2], 0x00);
    EXPECT_EQ(key[key.size() - 1], 0x01);
  }
  // A group of one member already writes each of these labels.
  for (const char* want : {"GroupState", "GroupContext", "Tree", "InterimTranscriptHash", "ConfirmationTag",
                           "EpochSecrets", "MessageSecrets", "ResumptionPsk", "OwnLeafNodeIndex",
                           "MlsGroupJoinConfig", "EpochKeyPairs", "KeyPackage", "SignatureKeyPair",
                           "ProposalQueueRefs"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), want), labels.end()) << want;
  }
}

// A copy of a member's store, as a state export and restore would make it.
std::shared_ptr<KeyValueStore> copy_store(const KeyValueStore& from) {
  // The copy starts from a snapshot of every record in the source store.
  auto s = std::make_shared<KeyValueStore>();
  s->replace(from.snapshot());
  return s;
}

TEST(StoreLoad, UnknownGroupIsAbsent) {
  Client a("alice");
  a.create("alice");
  // An id with no records loads as an empty optional rather than an error, so a caller can tell an
  // absent group from a damaged one.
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
  // The copy is taken at epoch 1 while the add of Carol is still pending, so the pending commit
  // must come back from the records.
  auto loaded = Group::load(copy_store(*a.store), a.group->group_id());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  Group restored = std::move(**loaded);
  EXPECT_EQ(restored.status(), GroupStatus::kPendingCommit);
  EXPECT_EQ(restored.epoch(), 1u);
  EXPECT_EQ(restored.own_leaf(), a.group->own_leaf());
  // The restored group exports the same epoch-1 secret as Alice's live group.
  EXPECT_EQ(restored.export_secret(as_bytes("qel/audio"), {}, 32)->expose(), a.exported());

  // The restored copy merges the same commit and lands where Bob and Carol do.
  ASSERT_TRUE(restored.merge_pending_commit().ok());
  b.apply_commit(add_c->commit);
  c.join(*add_c->welcome);
  // After the merge, the copy, Bob and the newly joined Carol all export the same secret.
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
  // process_message takes a parsed MLSMessage, so the sent bytes are deserialized first.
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
  // Leaf 1 is Bob, so this commit removes him and leaves his group inactive.
  auto rm = a.group->remove_members({1});
  ASSERT_TRUE(rm.ok());
  b.apply_commit(rm->commit);
  auto loaded = Group::load(copy_store(*b.store), b.group->group_id());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->status(), GroupStatus::kInactive);
  // Loading keeps the inactive status, and the loaded group refuses to export a secret.
  EXPECT_FALSE((*loaded)->export_secret(as_bytes("qel/audio"), {}, 32).ok());
}

TEST(ConcurrentKeyValueStore, ReadersAndWritersDoNotRace) {
  KeyValueStore store;
  std::vector<std::thread> threads;
  // Four threads each write 200 keys under their own thread number, while also reading thread 0's
  // keys, which may not exist yet, and taking snapshots.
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
  // 4 × 200 distinct keys, so 800 entries means every write landed.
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
  // Flipping the lowest bit of the first byte gives an id that differs in one byte.
  other[0] ^= 1;
  // The JSON form of an id is taken from a key with an empty label by cutting off its two trailing
  // bytes.
  const std::string real_json = text_of(record_key("", real)).substr(0, text_of(record_key("", real)).size() - 2);
  const std::string other_json = text_of(record_key("", other)).substr(0, text_of(record_key("", other)).size() - 2);
  auto moved = std::make_shared<KeyValueStore>();
  KeyValueStore::Map entries;
  for (auto [key, value] : a.store->snapshot()) {
    std::string k = text_of(key);
    // Every key that mentions the real id is refiled under the other id, while every value, the
    // GroupContext included, is left as it was.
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

namespace quendrel::mls::test {
namespace {

// A member's records, to be damaged one at a time.
struct Records {
  // A snapshot of Bob's records, which each case damages in place.
  KeyValueStore::Map map;
  Bytes gid;
  Bytes key_pairs;  // the EpochKeyPairs record's key
  Bytes queued;     // the first QueuedProposal record's key
  Bytes signer;     // the own signature key pair's record key

  // Records keyed by the group id alone are found by label, others by their full key; both return
  // references, so a case edits the map directly.
  Bytes& at(std::string_view label) { return map.at(record_key(label, gid)); }
  Bytes& at(const Bytes& key) { return map.at(key); }

  // Each load builds a fresh store from the map, so no two loads share state.
  Result<std::optional<Group>> load() const {
    auto store = std::make_shared<KeyValueStore>();
    store->replace(map);
    return Group::load(store, gid);
  }
};

// Bob (leaf 1) with a proposal of Alice's queued and a commit of his own
// pending: every kind of record a group writes is in his store.
Records bobs_records() {
  Client a{"alice"}, b{"bob"}, c{"carol"};
  a.create("alice");
  auto add_b = a.group->add_members({b.key_package.key_package});
  EXPECT_TRUE(add_b.ok());
  EXPECT_TRUE(a.group->merge_pending_commit().ok());
  b.join(*add_b->welcome);
  // Bob processes Alice's update proposal, which puts a queued proposal and its reference list in
  // his store; his own add of Carol then leaves a pending commit, and Carol never joins.
  auto update = a.group->propose_update();
  EXPECT_TRUE(update.ok());
  EXPECT_TRUE(b.process(*update).ok());
  EXPECT_TRUE(b.group->add_members({c.key_package.key_package}).ok());

  Records r;
  r.map = b.store->snapshot();
  r.gid = b.group->group_id();
  // EpochKeyPairs is keyed by the group id, Bob's current epoch and his leaf index 1.
  r.key_pairs = record_key(record::kEpochKeyPairs, JsonKey().bytes(r.gid).number(b.group->epoch()).number(1));
  r.signer = record_key(record::kSignatureKeyPair, signer_storage_id(b.signer.public_key, b.signer.signature_scheme));
  // ProposalQueueRefs holds a vector of opaque references, and the first one names the
  // QueuedProposal record.
  ByteReader refs(r.at(record::kProposalQueueRefs));
  ByteReader list;
  ByteView first;
  EXPECT_TRUE(tls::read_vector(refs, list).ok() && tls::read_opaque_view(list, first).ok());
  r.queued = record_key(record::kQueuedProposal, JsonKey().bytes(r.gid).bytes(first));
  return r;
}

// The pending commit's next epoch, changed and written back.
template <class F>
Bytes with_pending(const Bytes& state_record, F&& change) {
  ByteReader r(state_record);
  uint8_t status = 0;
  bool present = false;
  EpochState next;
  // GroupState is a status byte, a presence byte and, when present, the next epoch's state; the
  // helper expects a pending state to be there.
  EXPECT_TRUE(tls::read_u8(r, status).ok() && tls::read_presence(r, present).ok() && present);
  EXPECT_TRUE(decode(r, next).ok());
  change(next);
  ByteWriter w;
  // The rewritten record keeps the old status and holds only the changed state after the presence
  // byte.
  w.u8(status);
  w.u8(1);
  encode(w, next);
  return w.take();
}

// The tree record with one leaf changed, and the GroupContext's tree hash
// made to match it: a tree no member would take, under a hash that agrees.
void with_leaf(Records& t, uint32_t leaf, const std::function<void(LeafNode&)>& change) {
  auto wire = tls::deserialize<RatchetTree>(t.at(record::kTree));
  ASSERT_TRUE(wire.ok());
  auto tree = GroupTree::from_wire(std::move(*wire));
  ASSERT_TRUE(tree.ok());
  LeafNode l = *tree->leaf(LeafIndex(leaf));
  change(l);
  tree->set_leaf(LeafIndex(leaf), std::move(l));
  t.at(record::kTree) = encode_group_tree(*tree).value();
  auto ctx = tls::deserialize<GroupContext>(t.at(record::kGroupContext));
  ASSERT_TRUE(ctx.ok());
  // Recomputing the tree hash keeps the tree consistent with the context, so the check on the leaf
  // itself must catch the change.
  ctx->tree_hash = tree->root_hash();
  t.at(record::kGroupContext) = tls::serialize(*ctx).value();
}

// A vector record's body, twice or with more after it.
Bytes vector_with(ByteView record, std::function<void(ByteWriter&, ByteView body)> write) {
  ByteReader r(record);
  ByteReader body;
  EXPECT_TRUE(tls::read_vector(r, body).ok());
  ByteWriter w;
  // The write callback gets the old vector's contents, and whatever it writes gets a fresh length
  // prefix.
  tls::write_vector(w, [&] { write(w, body.rest()); });
  return w.take();
}

TEST(StoreLoad, RecordsThatDisagreeAreRefused) {
  const Records genuine = bobs_records();
  auto loaded = genuine.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  // The undamaged records load in the pending-commit state, so each refusal below comes from its
  // one change.
  EXPECT_EQ((*loaded)->status(), GroupStatus::kPendingCommit);

  struct Case {
    const char* name;
    std::function<void(Records&)> damage;
    std::string error;
  };
  const Case cases[] = {
      {"padding of 2^31 - 1",
       [](Records& t) {
         GroupConfig c;
         // A stored join config with padding 0x7fffffff differs from the configuration the group
         // runs.
         c.padding = 0x7fffffff;
         t.at(record::kJoinConfig) = tls::serialize(c).value();
       },
       "group runs another configuration"},
      {"key pairs of leaf 0", [](Records& t) { t.at(t.key_pairs)[3] = 0; }, "key pairs belong to another leaf"},
      {"a private key that is not the tree's",
       [](Records& t) {
         Bytes& k = t.at(t.key_pairs);
         k[k.size() - 40] ^= 1;
       },
       "key pair at node 2 does not match the tree"},
      {"a signature key pair that does not sign for the leaf", [](Records& t) { t.at(t.signer)[1] ^= 1; },
       "signature key pair does not match the own leaf"},
      {"ratchet tolerance of 2^32 - 1",
       [](Records& t) { std::fill_n(t.at(record::kMessageSecrets).begin() + 4, 4, 0xFF); },
       "message secrets run other ratchet limits"},
      {"tree hash of another tree",
       [](Records& t) {
         auto ctx = tls::deserialize<GroupContext>(t.at(record::kGroupContext));
         ctx->tree_hash[0] ^= 1;
         t.at(record::kGroupContext) = tls::serialize(*ctx).value();
       },
       "tree does not match the group context"},
      {"interim transcript hash", [](Records& t) { t.at(record::kInterimTranscriptHash)[0] ^= 1; },
       "interim transcript hash does not follow from the group context"},
      {"confirmation tag", [](Records& t) { t.at(record::kConfirmationTag)[0] ^= 1; },
       "confirmation tag does not match the epoch's secrets"},
      {"a tree of more entries than a group has",
       [](Records& t) {
         ByteWriter w;
         // The vector holds kMaxTreeNodes + 1 zero bytes, one past the bound.
         tls::write_vector(w, [&] { w.zeros(kMaxTreeNodes + 1); });
         t.at(record::kTree) = w.take();
       },
       std::string(kTreeTooLarge)},
      {"a truncated group context", [](Records& t) { t.at(record::kGroupContext).pop_back(); },
       std::string(tls::kEndedEarly)},
      {"a group context one byte past its bound",
       [](Records& t) {
         auto ctx = tls::deserialize<GroupContext>(t.at(record::kGroupContext));
         // The filler extension makes the serialized context one byte over kMaxGroupContextBytes.
         ctx->extensions = {external_senders_filling(*ctx, kMaxGroupContextBytes + 1)};
         t.at(record::kGroupContext) = tls::serialize(*ctx).value();
       },
       std::string(kGroupContextTooLong)},
      {"a pending commit whose group context passes its bound",
       [](Records& t) {
         t.at(record::kGroupState) = with_pending(t.at(record::kGroupState), [](EpochState& n) {
           // The same overflow inside the pending next epoch is reported with a pending commit
           // prefix.
           n.context.extensions = {external_senders_filling(n.context, kMaxGroupContextBytes + 1)};
         });
       },
       "pending commit: " + std::string(kGroupContextTooLong)},
      // What a joiner would refuse in a Welcome's tree, under a tree hash
      // that matches it.
      {"an own leaf without mls10, suite 1 or a signature",
       [](Records& t) {
         // Bob's own leaf gets three defects, yet the error names only mls10, so the version check
         // is reached first.
         with_leaf(t, 1, [](LeafNode& l) {
           l.capabilities.versions.clear();
           l.capabilities.cipher_suites = {0x7777};
           l.signature = Bytes(64, 0);
         });
       },
       "leaf 1: leaf does not support mls10"},
      {"a member's leaf of an unbounded lifetime",
       [](Records& t) { with_leaf(t, 0, [](LeafNode& l) { l.lifetime = {0, ~uint64_t{0}}; }); },
       "leaf 0: lifetime longer than 7776000 seconds"},
      {"a member's leaf of a 33-byte encryption key",
       [](Records& t) { with_leaf(t, 0, [](LeafNode& l) { l.encryption_key.push_back(0); }); },
       "leaf 0: leaf encryption key has the wrong size"},
      {"a GroupContext extension this member does not support",
       [](Records& t) {
         auto ctx = tls::deserialize<GroupContext>(t.at(record::kGroupContext));
         // Extension type 0x0B0B is 2827 in decimal, as the message prints it.
         ctx->extensions.push_back(Extension{0x0B0B, {}});
         t.at(record::kGroupContext) = tls::serialize(*ctx).value();
       },
       "group context extension 2827 is not supported"},
      {"a pending commit's tree of a leaf without suite 1",
       [](Records& t) {
         t.at(record::kGroupState) = with_pending(t.at(record::kGroupState), [](EpochState& n) {
           // In the pending epoch's tree, leaf 2 is Carol's; the hash is recomputed so that the
           // cipher suite check is the one that fails.
           LeafNode l = *n.tree.leaf(LeafIndex(2));
           l.capabilities.cipher_suites = {2};
           n.tree.set_leaf(LeafIndex(2), std::move(l));
           n.context.tree_hash = n.tree.root_hash();
         });
       },
       "pending commit: leaf 2: leaf does not support the cipher suite"},
      {"one queued proposal named twice",
       [](Records& t) {
         Bytes& refs = t.at(record::kProposalQueueRefs);
         refs = vector_with(refs, [](ByteWriter& w, ByteView body) {
           // Writing the body twice repeats every reference in the list.
           w.bytes(body);
           w.bytes(body);
         });
       },
       "ProposalQueueRefs record names a proposal twice"},
      {"a queued proposal filed under another reference", [](Records& t) { t.at(t.queued)[5] ^= 1; },
       "QueuedProposal record filed under another reference"},
      {"a queued proposal missing", [](Records& t) { t.map.erase(t.queued); }, "missing QueuedProposal record"},
      {"a pending commit of the epoch after next",
       [](Records& t) {
         // Bob stands at epoch 1 and his pending commit leads to epoch 2, so this state claims
         // epoch 3.
         t.at(record::kGroupState) = with_pending(t.at(record::kGroupState), [](EpochState& n) { n.context.epoch += 1; });
       },
       "pending commit does not follow this epoch"},
      {"a pending commit of another group",
       [](Records& t) {
         // Flips one byte of the pending state's group id.
         t.at(record::kGroupState) =
             with_pending(t.at(record::kGroupState), [](EpochState& n) { n.context.group_id[0] ^= 1; });
       },
       "pending commit: state of another group"},
      {"a resumption PSK of an ended epoch",
       [](Records& t) {
         Bytes& psks = t.at(record::kResumptionPsk);
         psks = vector_with(psks, [](ByteWriter& w, ByteView body) {
           // Appends an entry for epoch 0 with a 32-byte secret after the existing entries.
           w.bytes(body);
           w.u64be(0);
           tls::write_opaque(w, Bytes(32, 1));
         });
       },
       "ResumptionPsk record holds secrets the group does not keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy of the genuine records, so no case affects another.
    Records damaged = genuine;
    c.damage(damaged);
    auto r = damaged.load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace quendrel::mls::test
