// The state blob: its layout, what survives export and restore, and every
// refusal of a damaged blob.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "mls/storage/key_value_store.h"
#include "session/session_fixture.h"
#include "session/state_blob.h"

namespace quendrel::testing {
namespace {

using Sections = std::array<Bytes, 4>;

// Reads the four sections as each a little-endian u32 length followed by that many bytes, and also
// fails the test if any byte is left after the fourth, so it is only given blobs exactly as
// exported.
Sections split(const Bytes& blob) {
  Sections s;
  ByteReader r(blob);
  for (Bytes& sec : s) {
    uint32_t n = 0;
    EXPECT_TRUE(r.u32le(n));
    EXPECT_TRUE(r.copy(n, sec));
  }
  EXPECT_TRUE(r.empty());
  return s;
}

// Inverse of split: writes each section's size as a little-endian u32, then its bytes, so
// join(split(blob)) gives back blob when nothing trails the fourth section.
Bytes join(const Sections& s) {
  ByteWriter w;
  for (const Bytes& sec : s) {
    w.u32le(static_cast<uint32_t>(sec.size()));
    w.bytes(sec);
  }
  return w.take();
}

Bytes store_section(const mls::KeyValueStore::Map& map) { return session::write_store_map(map).value(); }

// On failure the test is marked failed and an empty blob is returned, so later steps fail on that
// blob rather than on an empty optional.
Bytes export_state(uint32_t h) {
  auto blob = take(qel_mls_export_state(h));
  EXPECT_TRUE(blob) << last_error();
  return blob.value_or(Bytes{});
}

// A store section as written before it carried a checksum.
Bytes without_checksum(Bytes section) {
  // The last 40 bytes of the store section are taken to be the checksum; cutting them gives the
  // section layout that DamageIsRefused and EncryptionSecretIsNotKeptAndOlderBlobsRestore feed
  // back in.
  section.resize(section.size() - 40);
  return section;
}

// The handle of the restored session, or 0 with the reason left in last_error.
uint32_t restore(const Bytes& blob) { return qel_mls_restore_state(blob.data(), blob.size()); }

mls::KeyValueStore::Map store_of(const Bytes& blob) { return session::parse_store_map(split(blob)[0]).value(); }

// Sections are, in order, the key-value store, the signer, the identity and the group id; this
// test checks each section and then that a restored session behaves like the one exported.
TEST(SessionStateBlob, ExportRestoreExport) {
  uint32_t a = create_session("alice");
  uint32_t b = create_session("bob");
  Bytes kp = key_package_of(b);
  auto welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
  ASSERT_TRUE(qel_mls_accept_welcome(b, welcome->data(), welcome->size()));

  Bytes first = export_state(a);
  Sections s = split(first);
  // Signer: 32-byte seed and public key behind one-byte prefixes, Ed25519.
  ASSERT_EQ(s[1].size(), 1 + 32 + 1 + 32 + 2u);
  EXPECT_EQ(s[1][0], 32);
  EXPECT_EQ(s[1][33], 32);
  EXPECT_EQ(s[1][66], 0x08);
  EXPECT_EQ(s[1][67], 0x07);
  EXPECT_EQ(s[2], (Bytes{'a', 'l', 'i', 'c', 'e'}));
  uint8_t gid[16];
  ASSERT_TRUE(qel_mls_group_id(a, gid));
  EXPECT_EQ(s[3], Bytes(gid, gid + 16));
  // Export reads state without changing it, and writes it the same way each time.
  EXPECT_EQ(export_state(a), first);  // exporting changes nothing

  uint32_t r = restore(first);
  ASSERT_NE(r, 0u) << last_error();
  EXPECT_EQ(last_error(), "");
  Bytes second = export_state(r);
  Sections s2 = split(second);
  EXPECT_EQ(s2[1], s[1]);
  EXPECT_EQ(s2[2], s[2]);
  EXPECT_EQ(s2[3], s[3]);
  // The store is compared as parsed maps, so only the entries must match.
  EXPECT_EQ(store_of(second), store_of(first));

  // The restored member works as the exported one did.
  EXPECT_EQ(qel_mls_epoch(r), qel_mls_epoch(a));
  uint8_t gid_r[16];
  ASSERT_TRUE(qel_mls_group_id(r, gid_r));
  EXPECT_EQ(0, std::memcmp(gid, gid_r, 16));
  const Bytes pt = {1, 2, 3};
  // Equal ciphertexts for the same type, sequence number and plaintext show that the restored
  // session derives the same frame keys and nonce as the exported one.
  EXPECT_EQ(seal(r, 1, 5, pt).value(), seal(a, 1, 5, pt).value());
  EXPECT_EQ(open(b, 1, 5, seal(r, 1, 5, pt).value()).value(), pt);
  // It has no key package to export.
  EXPECT_FALSE(take(qel_mls_export_key_package(r)));
  EXPECT_EQ(last_error(), "invalid MLS handle");

  // Restoring twice gives two independent sessions.
  uint32_t r2 = restore(first);
  ASSERT_NE(r2, 0u);
  EXPECT_NE(r2, r);
  qel_mls_destroy(r);
  EXPECT_EQ(qel_mls_epoch(r2), qel_mls_epoch(a));
  for (uint32_t h : {a, b, r2}) qel_mls_destroy(h);
}

// invite_full leaves a's commit pending at epoch 0; the pending commit is in the blob, so the
// restored copy can merge it itself and reach epoch 1, where it shares b's keys once b has joined
// by the Welcome.
TEST(SessionStateBlob, PendingCommitSurvivesRestore) {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  Invite inv = invite_full(a, key_package_of(b));
  uint32_t r = restore(export_state(a));
  ASSERT_NE(r, 0u) << last_error();
  EXPECT_EQ(status_of(r), mls::GroupStatus::kPendingCommit);
  EXPECT_EQ(qel_mls_epoch(r), 0u);
  ASSERT_TRUE(qel_mls_finalize_commit(r)) << last_error();
  EXPECT_EQ(qel_mls_epoch(r), 1u);
  ASSERT_TRUE(qel_mls_accept_welcome(b, inv.welcome.data(), inv.welcome.size())) << last_error();
  EXPECT_EQ(export_key(r, 0), export_key(b, 0));
  for (uint32_t h : {a, b, r}) qel_mls_destroy(h);
}

// Processing a's commit makes b hold it as a received commit, which is not written to the blob:
// the restored copy finalizes with nothing to merge and stays at epoch 1, the epoch a's first
// invite reached.
TEST(SessionStateBlob, HeldCommitDoesNotTravel) {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  uint32_t c = create_session("c");
  Bytes kp = key_package_of(b);
  auto welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
  ASSERT_TRUE(qel_mls_accept_welcome(b, welcome->data(), welcome->size()));
  Invite inv = invite_full(a, key_package_of(c));
  ASSERT_EQ(qel_mls_process_message(b, inv.commit.data(), inv.commit.size()), 1);
  uint32_t r = restore(export_state(b));
  ASSERT_NE(r, 0u) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(r));
  EXPECT_EQ(qel_mls_epoch(r), 1u);
  for (uint32_t h : {a, b, c, r}) qel_mls_destroy(h);
}

// kp is taken from b before its state is exported, so the blob carries what the key package needs
// for joining, and the restored copy accepts the Welcome made for that package.
TEST(SessionStateBlob, FreshSessionRestoredStillJoins) {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  Bytes kp = key_package_of(b);
  uint32_t rb = restore(export_state(b));
  ASSERT_NE(rb, 0u) << last_error();
  auto welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
  ASSERT_TRUE(qel_mls_accept_welcome(rb, welcome->data(), welcome->size())) << last_error();
  EXPECT_EQ(export_key(rb, 3), export_key(a, 3));
  for (uint32_t h : {a, b, rb}) qel_mls_destroy(h);
}

// The epoch's encryption secret is deleted once its secret tree is made, so
// no blob holds it; a blob written while it was still kept (the second of
// nine fields of the EpochSecrets record) restores all the same.
TEST(SessionStateBlob, EncryptionSecretIsNotKeptAndOlderBlobsRestore) {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  Bytes kp = key_package_of(b);
  auto welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
  ASSERT_TRUE(qel_mls_accept_welcome(b, welcome->data(), welcome->size())) << last_error();

  Sections s = split(export_state(b));
  mls::KeyValueStore::Map map = session::parse_store_map(s[0]).value();
  Bytes& secrets = map.at(mls::record_key(mls::record::kEpochSecrets, ByteView(s[3])));
  // Eight fields of 33 bytes, each a one-byte length of 32 and then 32 bytes: 8 × 33 = 264.
  ASSERT_EQ(secrets.size(), 8u * 33);
  // Builds a nine-field record: the first field, a 33-byte field of length 32 and 32 bytes of
  // 0x5E, then the remaining seven fields, 9 × 33 = 297 bytes.
  Bytes older(secrets.begin(), secrets.begin() + 33);
  older.push_back(32);
  older.insert(older.end(), 32, 0x5E);
  older.insert(older.end(), secrets.begin() + 33, secrets.end());
  secrets = older;
  // The store section is written again from the edited map, so only the record differs from the
  // exported store.
  s[0] = store_section(map);
  uint32_t r = restore(join(s));
  ASSERT_NE(r, 0u) << last_error();

  EXPECT_EQ(export_key(r, 1), export_key(a, 1));
  uint32_t c = create_session("c");
  Invite inv = invite_full(a, key_package_of(c));
  ASSERT_EQ(qel_mls_process_message(r, inv.commit.data(), inv.commit.size()), 1) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(r));
  ASSERT_TRUE(qel_mls_finalize_commit(a));
  EXPECT_EQ(export_key(r, 2), export_key(a, 2));
  Sections again = split(export_state(r));
  // After the next epoch is written out the record is back to eight fields, so the ninth field of
  // the old layout is not written again.
  EXPECT_EQ(store_of(join(again)).at(mls::record_key(mls::record::kEpochSecrets, ByteView(again[3]))).size(), 8u * 33);
  for (uint32_t h : {a, b, c, r}) qel_mls_destroy(h);
}

TEST(SessionStateBlob, DamagedBlobs) {
  uint32_t a = create_session("a");
  const Bytes blob = export_state(a);
  const Sections s = split(blob);
  auto with = [&](size_t i, Bytes sec) {
    Sections t = s;
    t[i] = std::move(sec);
    return join(t);
  };
  // A count of 4294967295 entries, far more than the section holds.
  Bytes huge_count = {0xFF, 0xFF, 0xFF, 0xFF};
  // Without the checksum, which would refuse any change of the count first.
  Bytes short_count = without_checksum(store_section(store_of(blob)));
  // Adds one to the low byte of the little-endian entry count.
  short_count[0] += 1;  // one entry more than the section holds
  Bytes signer_extra = s[1];
  signer_extra.push_back(0);
  Bytes signer_scheme = s[1];
  signer_scheme[signer_scheme.size() - 1] = 0x04;
  // Sets the scheme bytes to 0x0804 instead of the 0x0807 the signer carries.
  signer_scheme[signer_scheme.size() - 2] = 0x08;
  Bytes other_gid = s[3];
  // Flipping one bit of the group id leaves the store with no records under the new id.
  other_gid[0] ^= 1;
  auto bad_context = store_of(blob);
  // The group context record is replaced by a single 0xFF byte: the store still parses, but the
  // group cannot be loaded from it.
  bad_context[mls::record_key(mls::record::kGroupContext, ByteView(s[3]))] = Bytes{0xFF};

  struct Case {
    const char* name;
    Bytes blob;
    std::string text;
  };
  // "empty" and "three bytes" are too short for the first length; in {5,0,0,0,1,2} the length 5
  // asks for five bytes where two remain; dropping the whole fourth section fails on its length,
  // dropping one byte of it on its body.
  const std::vector<Case> cases = {
      {"empty", {}, "mls: truncated state blob (length)"},
      {"three bytes", {0, 0, 0}, "mls: truncated state blob (length)"},
      {"first length beyond the end", {5, 0, 0, 0, 1, 2}, "mls: truncated state blob (body)"},
      {"no fourth section", Bytes(blob.begin(), blob.end() - s[3].size() - 4), "mls: truncated state blob (length)"},
      {"short group id", Bytes(blob.begin(), blob.end() - 1), "mls: truncated state blob (body)"},
      {"store count 4294967295", with(0, huge_count), "mls: truncated storage blob"},
      {"store count one too many", with(0, short_count), "mls: truncated storage blob"},
      {"store shorter than its count", with(0, {}), "mls: truncated storage blob"},
      {"signer byte appended", with(1, signer_extra), "mls: signer parse: bytes left over"},
      {"signer scheme 0x0804", with(1, signer_scheme), "mls: signer parse: "},
      {"group id changed", with(3, other_gid), "mls: no group in restored state"},
      {"group record damaged", with(0, store_section(bad_context)), "mls: group load: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore(c.blob), 0u);
    std::string got = last_error();
    // A text ending in a space is only the prefix; the reason after it comes from the parser, so
    // the test only requires that something follows.
    if (c.text.back() == ' ') {
      EXPECT_TRUE(starts_with(got, c.text)) << got;
      EXPECT_GT(got.size(), c.text.size());
    } else {
      EXPECT_EQ(got, c.text);
    }
  }
  qel_mls_destroy(a);
}

// A blob damaged in storage, or whose signer or identity is not the member's
// own, is refused rather than restored into a member whose peers refuse its
// commits or whose keys differ from theirs.
TEST(SessionStateBlob, DamageIsRefused) {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  Bytes kp = key_package_of(b);
  auto welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
  ASSERT_TRUE(qel_mls_accept_welcome(b, welcome->data(), welcome->size())) << last_error();
  const Bytes blob = export_state(b);
  const Sections s = split(blob);
  const mls::KeyValueStore::Map map = store_of(blob);
  uint32_t other = create_session("x");
  const Sections other_s = split(export_state(other));

  // A byte of a record's value, flipped where it lies in the blob.
  auto flipped = [&](std::string_view label, ptrdiff_t at) {
    const Bytes& value = map.at(mls::record_key(label, ByteView(s[3])));
    auto found = std::search(blob.begin(), blob.end(), value.begin(), value.end());
    EXPECT_NE(found, blob.end());
    Bytes out = blob;
    const ptrdiff_t offset = at >= 0 ? at : static_cast<ptrdiff_t>(value.size()) + at;
    out[static_cast<size_t>(found - blob.begin() + offset)] ^= 0x5A;
    return out;
  };
  auto with = [&](std::initializer_list<std::pair<size_t, Bytes>> changes) {
    Sections t = s;
    for (const auto& [i, sec] : changes) t[i] = sec;
    return join(t);
  };
  Bytes damaged_seed = s[1];
  damaged_seed[1] ^= 0x5A;  // behind the one-byte length of the private key
  const Bytes old_store = without_checksum(s[0]);

  const std::string checksum = "mls: damaged state blob (store checksum)";
  const std::string signer = "mls: damaged state blob (signer is not the own leaf's key pair)";
  const std::string identity = "mls: damaged state blob (identity is not the own leaf's credential)";
  struct Case {
    const char* name;
    Bytes blob;
    std::string text;
  };
  // Store edits are caught by the checksum; the signer and identity checks compare sections 1 and
  // 2 with the member's own leaf, and the last two cases show that these checks also run on a
  // store without a checksum.
  const std::vector<Case> cases = {
      {"EpochSecrets, first secret", flipped(mls::record::kEpochSecrets, 1), checksum},
      {"EpochSecrets, third secret", flipped(mls::record::kEpochSecrets, 80), checksum},
      {"EpochSecrets, last byte", flipped(mls::record::kEpochSecrets, -1), checksum},
      {"MessageSecrets, root secret", flipped(mls::record::kMessageSecrets, 25), checksum},
      {"MessageSecrets, last byte", flipped(mls::record::kMessageSecrets, -1), checksum},
      {"another member's signer", with({{1, other_s[1]}}), signer},
      {"signer's private key", with({{1, damaged_seed}}), signer},
      {"another member's identity", with({{2, other_s[2]}}), identity},
      {"identity, no checksum", with({{0, old_store}, {2, other_s[2]}}), identity},
      {"signer, no checksum", with({{0, old_store}, {1, other_s[1]}}), signer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t r = restore(c.blob);
    EXPECT_EQ(r, 0u);
    // A handle restored against expectation is destroyed so later cases start from the same
    // registry.
    if (r != 0) qel_mls_destroy(r);
    EXPECT_EQ(last_error(), c.text);
  }

  // A blob written before the checksum came restores as it was.
  uint32_t older = restore(with({{0, old_store}}));
  ASSERT_NE(older, 0u) << last_error();
  EXPECT_EQ(export_key(older, 1), export_key(a, 1));
  for (uint32_t h : {a, b, other, older}) qel_mls_destroy(h);
}

// A byte after the fourth section, and a byte inside the store section after its contents, are
// both accepted.
TEST(SessionStateBlob, ToleratedExtras) {
  uint32_t a = create_session("a");
  Bytes blob = export_state(a);
  Sections s = split(blob);
  Bytes trailing = blob;
  trailing.push_back(0x42);
  Sections padded = s;
  padded[0].push_back(0x42);
  for (const Bytes& b : {trailing, join(padded)}) {
    uint32_t r = restore(b);
    EXPECT_NE(r, 0u) << last_error();
    EXPECT_EQ(qel_mls_epoch(r), 0u);
    qel_mls_destroy(r);
  }
  qel_mls_destroy(a);
}

TEST(SessionStateBlob, StoreMapLaterEntryWins) {
  // Layout of a store map: a u32 entry count, then per entry a u32 key length, the key, a u32
  // value length and the value; here both entries have key 'k'.
  ByteWriter w;
  w.u32le(2);
  for (uint8_t v : {1, 2}) {
    w.u32le(1);
    w.u8('k');
    w.u32le(1);
    w.u8(v);
  }
  auto map = session::parse_store_map(w.data());
  ASSERT_TRUE(map.ok());
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at(Bytes{'k'}), Bytes{2});
  // Empty keys and values are entries too.
  ByteWriter e;
  // One entry with an empty key and an empty value: 12 bytes in all, with no checksum after them.
  e.u32le(1);
  e.u32le(0);
  e.u32le(0);
  EXPECT_EQ(session::parse_store_map(e.data())->size(), 1u);
  // Three bytes cannot hold the four-byte entry count.
  EXPECT_EQ(session::parse_store_map(Bytes{1, 0, 0}).error().message, "mls: truncated storage blob");
}

}  // namespace
}  // namespace quendrel::testing
