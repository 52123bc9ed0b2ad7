// Every buffer that held a secret is wiped before it is freed. The program's
// operator delete keeps a copy of every freed block (support/
// freed_block_log.h) while groups are made, joined, changed, saved,
// restored and destroyed through the C functions; the secrets those groups
// held along the way are then looked for in the copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "ffi/mls_registry.h"
#include "mls/group/config.h"
#include "mls/group/epoch_state.h"
#include "mls/group/signer.h"
#include "mls/messages/key_package.h"
#include "mls/schedule/key_schedule.h"
#include "mls/storage/key_value_store.h"
#include "mls/tls/codec.h"
#include "quendrel.h"
#include "support/freed_block_log.h"
#include "support/state_blob_parts.h"

namespace quendrel::testing {
namespace {

constexpr size_t kSecretSize = 32;

std::string last_error() {
  char* s = qel_last_error();
  std::string out(s);
  qel_string_free(s);
  return out;
}

// Whether a store key is one of a record of this label.
bool labelled(const Bytes& key, std::string_view label) {
  return key.size() > label.size() && std::memcmp(key.data(), label.data(), label.size()) == 0 &&
         key[label.size()] == '[';
}

// The secrets seen so far, each with what it was, in memory of the test's
// own that is wiped before it goes.
class Known {
 public:
  // Room for every secret up front: a vector that grew would leave the
  // test's own copies in freed memory.
  Known() { secrets_.reserve(kRoom); }
  ~Known() {
    for (auto& s : secrets_) secure_wipe(s.bytes.data(), s.bytes.size());
  }

  void add(std::string what, ByteView secret) {
    if (secret.size() != kSecretSize) return;
    ASSERT_LT(secrets_.size(), kRoom);
    for (const auto& s : secrets_) {
      if (std::memcmp(s.bytes.data(), secret.data(), kSecretSize) == 0) return;
    }
    Secret s;
    s.what = std::move(what);
    std::memcpy(s.bytes.data(), secret.data(), kSecretSize);
    secrets_.push_back(std::move(s));
  }

  // Everything secret in a session's store and signer, read while the
  // recording is paused so that the reading leaves nothing of its own.
  void collect(uint32_t handle, const std::string& who) { collect(handle, who, true); }
  // What belongs to the session's group alone: not the signer, nor the key
  // package (whose encryption key a join goes on to use).
  void collect_group(uint32_t handle, const std::string& who) { collect(handle, who, false); }

  size_t size() const { return secrets_.size(); }

  // The secrets that `bytes` holds, by what they were.
  std::vector<std::string> found_in(ByteView bytes) const {
    std::vector<std::string> out;
    for (const auto& s : secrets_) {
      if (std::search(bytes.begin(), bytes.end(), s.bytes.begin(), s.bytes.end()) != bytes.end()) {
        out.push_back(s.what);
      }
    }
    return out;
  }

  // The secrets found in a freed block, by what they were.
  std::vector<std::string> found_in_freed_blocks() const {
    std::vector<std::span<const uint8_t>> needles;
    for (const auto& s : secrets_) needles.emplace_back(s.bytes.data(), s.bytes.size());
    std::vector<bool> found = FreedBlocks::find(needles);
    std::vector<std::string> out;
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i]) out.push_back(secrets_[i].what);
    }
    return out;
  }

 private:
  static constexpr size_t kRoom = 4096;
  struct Secret {
    std::string what;
    std::array<uint8_t, kSecretSize> bytes;
  };

  void collect(uint32_t handle, const std::string& who, bool whole_session) {
    FreedBlocks::pause();
    {
      auto ref = ffi::lookup_mls_group(handle);
      ASSERT_TRUE(ref);
      std::lock_guard lock(ref.mutex());
      const session::MlsSession& s = ref.object();
      std::string tag = who + " epoch " + std::to_string(s.epoch());
      if (whole_session) add(tag + " signer", s.signer().private_key.view());
      s.store().read_all([&](const mls::KeyValueStore::Map& map) {
        for (const auto& [key, value] : map) {
          if (whole_session || !labelled(key, mls::record::kKeyPackage)) read_record(tag, key, value);
        }
      });
    }
    FreedBlocks::resume();
  }

  void add_epoch_secrets(const std::string& tag, const mls::EpochSecrets& s) {
    add(tag + " sender_data_secret", s.sender_data_secret.view());
    add(tag + " exporter_secret", s.exporter_secret.view());
    add(tag + " external_secret", s.external_secret.view());
    add(tag + " confirmation_key", s.confirmation_key.view());
    add(tag + " membership_key", s.membership_key.view());
    add(tag + " resumption_psk", s.resumption_psk.view());
    add(tag + " epoch_authenticator", s.epoch_authenticator.view());
    add(tag + " init_secret", s.init_secret.view());
  }

  void read_record(const std::string& tag, const Bytes& key, const Bytes& value) {
    if (labelled(key, mls::record::kEpochSecrets)) {
      auto s = mls::decode_epoch_secrets(value);
      ASSERT_TRUE(s.ok());
      add_epoch_secrets(tag, *s);
    } else if (labelled(key, mls::record::kGroupState)) {
      // The status, then an own pending commit's next epoch, if any.
      ByteReader r(value);
      uint8_t status = 0;
      bool pending = false;
      ASSERT_TRUE(mls::tls::read_u8(r, status).ok() && mls::tls::read_presence(r, pending).ok());
      if (pending) {
        mls::EpochState next;
        ASSERT_TRUE(mls::decode(r, next).ok());
        add_epoch_secrets(tag + " pending commit's", next.secrets);
      }
    } else if (labelled(key, mls::record::kEpochKeyPairs)) {
      // own leaf u32, then <V> of (node u32, private key<V>, public key<V>)
      ByteReader r(value);
      uint32_t own = 0;
      ByteReader body;
      ASSERT_TRUE(mls::tls::read_u32(r, own).ok() && mls::tls::read_vector(r, body).ok());
      while (!body.empty()) {
        uint32_t node = 0;
        ByteView priv, pub;
        ASSERT_TRUE(mls::tls::read_u32(body, node).ok() && mls::tls::read_opaque_view(body, priv).ok() &&
                    mls::tls::read_opaque_view(body, pub).ok());
        add(tag + " private key of node " + std::to_string(node), priv);
      }
    } else if (labelled(key, mls::record::kKeyPackage)) {
      ByteReader r(value);
      mls::KeyPackage kp;
      ByteView init, enc;
      ASSERT_TRUE(mls::decode(r, kp).ok() && mls::tls::read_opaque_view(r, init).ok() &&
                  mls::tls::read_opaque_view(r, enc).ok());
      add(tag + " key package init key", init);
      add(tag + " key package encryption key", enc);
    } else if (labelled(key, mls::record::kMessageSecrets)) {
      // n_leaves, two limits, then <V> of (node u32, secret<V>): the
      // secret tree's node secrets not yet split.
      ByteReader r(value);
      uint32_t skip = 0;
      ByteReader nodes;
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(mls::tls::read_u32(r, skip).ok());
      ASSERT_TRUE(mls::tls::read_vector(r, nodes).ok());
      while (!nodes.empty()) {
        uint32_t node = 0;
        ByteView secret;
        ASSERT_TRUE(mls::tls::read_u32(nodes, node).ok() && mls::tls::read_opaque_view(nodes, secret).ok());
        add(tag + " secret tree node " + std::to_string(node), secret);
      }
    }
  }

  std::vector<Secret> secrets_;
};

Bytes take(ByteBuffer b) {
  Bytes out(b.data, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

Bytes key_package_of(uint32_t h) { return take(qel_mls_export_key_package(h)); }

struct Invite {
  Bytes commit, welcome;
};

Invite invite_full(uint32_t inviter, const Bytes& kp) {
  ByteBuffer b = qel_mls_invite_full(inviter, kp.data(), kp.size());
  EXPECT_NE(b.data, nullptr) << last_error();
  Bytes out = take(b);
  if (out.size() < 4) return {};
  uint32_t n = uint32_t(out[0]) | uint32_t(out[1]) << 8 | uint32_t(out[2]) << 16 | uint32_t(out[3]) << 24;
  return Invite{Bytes(out.begin() + 4, out.begin() + 4 + n), Bytes(out.begin() + 4 + n, out.end())};
}

TEST(SecretWiping, NoFreedBlockHoldsASecret) {
  Known known;
  FreedBlocks::start();

  uint32_t a = qel_mls_create(reinterpret_cast<const uint8_t*>("alice"), 5);
  uint32_t b = qel_mls_create(reinterpret_cast<const uint8_t*>("bob"), 3);
  uint32_t c = qel_mls_create(reinterpret_cast<const uint8_t*>("carol"), 5);
  ASSERT_TRUE(a && b && c);
  for (auto [h, who] : {std::pair{a, "alice"}, {b, "bob"}, {c, "carol"}}) known.collect(h, who);

  // Bob joins; his key package's private keys go with the join.
  Invite to_bob = invite_full(a, key_package_of(b));
  ASSERT_TRUE(qel_mls_finalize_commit(a)) << last_error();
  ASSERT_TRUE(qel_mls_accept_welcome(b, to_bob.welcome.data(), to_bob.welcome.size())) << last_error();
  known.collect(a, "alice");
  known.collect(b, "bob");

  // Carol joins through a commit that Bob processes and merges.
  Invite to_carol = invite_full(a, key_package_of(c));
  ASSERT_EQ(qel_mls_process_message(b, to_carol.commit.data(), to_carol.commit.size()), 1) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(a));
  ASSERT_TRUE(qel_mls_finalize_commit(b));
  ASSERT_TRUE(qel_mls_accept_welcome(c, to_carol.welcome.data(), to_carol.welcome.size())) << last_error();
  for (auto [h, who] : {std::pair{a, "alice"}, {b, "bob"}, {c, "carol"}}) known.collect(h, who);

  // Bob removes Carol with a fresh path; everyone merges.
  Bytes removal = take(qel_mls_remove(b, 2));
  ASSERT_FALSE(removal.empty()) << last_error();
  ASSERT_EQ(qel_mls_process_message(a, removal.data(), removal.size()), 1) << last_error();
  ASSERT_EQ(qel_mls_process_message(c, removal.data(), removal.size()), 1) << last_error();
  for (uint32_t h : {a, b, c}) ASSERT_TRUE(qel_mls_finalize_commit(h));
  known.collect(a, "alice");
  known.collect(b, "bob");

  // Alice's state goes out and comes back under a new handle; the host
  // wipes its copy, as it must.
  ByteBuffer blob = qel_mls_export_state(a);
  ASSERT_NE(blob.data, nullptr) << last_error();
  uint32_t restored = qel_mls_restore_state(blob.data, blob.len);
  secure_wipe(blob.data, blob.len);
  qel_buffer_free(blob);
  ASSERT_NE(restored, 0u) << last_error();
  qel_mls_destroy(a);

  // A commit left pending is dropped; another is made and merged.
  Bytes dropped = take(qel_mls_remove(restored, 1));
  ASSERT_FALSE(dropped.empty()) << last_error();
  known.collect(restored, "alice restored");
  ASSERT_TRUE(qel_mls_clear_pending_commit(restored));
  Bytes second = take(qel_mls_remove(restored, 1));
  ASSERT_FALSE(second.empty()) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(restored));
  known.collect(restored, "alice restored");

  for (uint32_t h : {b, c, restored}) qel_mls_destroy(h);
  FreedBlocks::stop();

  ASSERT_GT(known.size(), 40u);
  ASSERT_GT(FreedBlocks::blocks(), 1000u);
  std::vector<std::string> leaked = known.found_in_freed_blocks();
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " secrets in freed blocks, among them: " << leaked[0]
                              << (leaked.size() > 1 ? ", " + leaked[1] : "")
                              << (leaked.size() > 2 ? ", " + leaked[2] : "");
}

// Alice (leaf 0) and Bob (leaf 1) in Alice's group at epoch 1.
std::pair<uint32_t, uint32_t> pair() {
  uint32_t a = qel_mls_create(reinterpret_cast<const uint8_t*>("alice"), 5);
  uint32_t b = qel_mls_create(reinterpret_cast<const uint8_t*>("bob"), 3);
  EXPECT_TRUE(a && b);
  Invite to_bob = invite_full(a, key_package_of(b));
  EXPECT_TRUE(qel_mls_finalize_commit(a)) << last_error();
  EXPECT_TRUE(qel_mls_accept_welcome(b, to_bob.welcome.data(), to_bob.welcome.size())) << last_error();
  return {a, b};
}

TEST(SecretWiping, ARefusedRestoreLeavesNoSecretOfTheBlob) {
  auto [a, b] = pair();
  // Alice's own commit left pending: its next epoch's secrets are in the
  // group's state record, the first record a restore reads.
  Bytes pending = take(qel_mls_remove(a, 1));
  ASSERT_FALSE(pending.empty()) << last_error();
  Known known;
  known.collect(a, "alice");
  const Bytes blob = take(qel_mls_export_state(a));

  // Refused where the records first disagree, at the pending commit
  // itself, and at the last check of all.
  struct Case {
    const char* name;
    std::function<void(StateBlobParts&)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"another configuration",
       [](StateBlobParts& p) {
         mls::GroupConfig other;
         other.padding = 7;
         p.record(mls::record::kJoinConfig) = mls::tls::serialize(other).value();
       },
       "mls: group load: group runs another configuration"},
      {"a pending commit cut short", [](StateBlobParts& p) { p.record(mls::record::kGroupState).pop_back(); },
       "mls: group load: "},
      {"no signature key pair",
       [](StateBlobParts& p) {
         std::erase_if(p.store, [](const auto& r) { return labelled(r.first, mls::record::kSignatureKeyPair); });
       },
       "mls: group load: no signature key pair for the own leaf"},
  };
  std::vector<Bytes> damaged;
  for (const Case& c : cases) {
    auto parts = StateBlobParts::of(blob);
    ASSERT_TRUE(parts);
    c.damage(*parts);
    damaged.push_back(parts->bytes());
  }
  ASSERT_GT(known.size(), 20u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    FreedBlocks::start();
    uint32_t h = qel_mls_restore_state(damaged[i].data(), damaged[i].size());
    FreedBlocks::stop();
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(last_error().rfind(cases[i].error, 0), 0u);
    std::vector<std::string> leaked = known.found_in_freed_blocks();
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " secrets in freed blocks, among them: " << leaked[0];
  }
  for (Bytes& d : damaged) secure_wipe(d.data(), d.size());
  qel_mls_destroy(a);
  qel_mls_destroy(b);
}

// An EpochSecrets encoding as a version that still kept the encryption
// secret wrote it: that secret as the second field.
Bytes with_encryption_secret(ByteView secrets, ByteView encryption_secret) {
  Bytes out(secrets.begin(), secrets.begin() + 1 + kSecretSize);
  ByteWriter w;
  mls::tls::write_opaque(w, encryption_secret);
  append(out, w.take());
  out.insert(out.end(), secrets.begin() + 1 + kSecretSize, secrets.end());
  return out;
}

// The group's state record with its pending commit's next epoch in that
// older form.
Bytes pending_with_encryption_secret(ByteView state, ByteView encryption_secret) {
  ByteReader r(state);
  uint8_t status = 0;
  bool pending = false;
  mls::GroupContext context;
  ByteReader tree;
  ByteView hash, tag, secrets;
  EXPECT_TRUE(mls::tls::read_u8(r, status).ok() && mls::tls::read_presence(r, pending).ok() && pending &&
              mls::decode(r, context).ok() && mls::tls::read_vector(r, tree).ok() &&
              mls::tls::read_opaque_view(r, hash).ok() && mls::tls::read_opaque_view(r, tag).ok());
  const size_t at = r.position();
  EXPECT_TRUE(mls::tls::read_opaque_view(r, secrets).ok());
  Bytes out(state.begin(), state.begin() + at);
  ByteWriter w;
  mls::tls::write_opaque(w, with_encryption_secret(secrets, encryption_secret));
  append(out, w.take());
  out.insert(out.end(), state.begin() + r.position(), state.end());
  return out;
}

TEST(SecretWiping, AnOlderBlobsEncryptionSecretsLeaveAtTheRestore) {
  auto [a, b] = pair();
  Bytes pending = take(qel_mls_remove(a, 1));
  ASSERT_FALSE(pending.empty()) << last_error();
  const Bytes blob = take(qel_mls_export_state(a));
  // The blob as an older version wrote it, with this epoch's encryption
  // secret and the pending commit's next one.
  const Bytes now(kSecretSize, 0xE5), next(kSecretSize, 0xE6);
  Bytes older;
  {
    auto parts = StateBlobParts::of(blob);
    ASSERT_TRUE(parts);
    Bytes& secrets = parts->record(mls::record::kEpochSecrets);
    secrets = with_encryption_secret(secrets, now);
    Bytes& state = parts->record(mls::record::kGroupState);
    state = pending_with_encryption_secret(state, next);
    older = parts->bytes();
  }
  ASSERT_NE(std::search(older.begin(), older.end(), next.begin(), next.end()), older.end());

  FreedBlocks::start();
  uint32_t restored = qel_mls_restore_state(older.data(), older.size());
  ByteBuffer again = qel_mls_export_state(restored);
  FreedBlocks::stop();
  ASSERT_NE(restored, 0u) << last_error();
  // The records are those the library writes now, byte for byte: neither
  // encryption secret is left in the blob.
  EXPECT_EQ(Bytes(again.data, again.data + again.len), blob);
  qel_buffer_free(again);
  // What held them was wiped when the store let it go.
  const std::span<const uint8_t> needles[] = {now, next};
  EXPECT_EQ(FreedBlocks::find(needles), std::vector<bool>({false, false}));

  // The restored member's pending commit is the one Bob takes.
  ASSERT_EQ(qel_mls_process_message(b, pending.data(), pending.size()), 1) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(b)) << last_error();
  ASSERT_TRUE(qel_mls_finalize_commit(restored)) << last_error();
  EXPECT_EQ(qel_mls_epoch(restored), 2u);
  for (uint32_t h : {a, b, restored}) qel_mls_destroy(h);
}

TEST(SecretWiping, AGroupLeftForAnotherLeavesNoSecretBehind) {
  auto [a, b] = pair();
  Known left;
  left.collect_group(a, "alice's first group");
  std::array<uint8_t, 16> first{};
  ASSERT_TRUE(qel_mls_group_id(a, first.data()));

  // Alice, a member of her own group with Bob, joins Carol's with her key
  // package.
  uint32_t c = qel_mls_create(reinterpret_cast<const uint8_t*>("carol"), 5);
  FreedBlocks::start();
  Bytes welcome = take(qel_mls_invite(c, key_package_of(a).data(), key_package_of(a).size()));
  ASSERT_TRUE(qel_mls_accept_welcome(a, welcome.data(), welcome.size())) << last_error();
  Bytes blob = take(qel_mls_export_state(a));
  FreedBlocks::stop();

  std::vector<std::string> carried = left.found_in(blob);
  EXPECT_TRUE(carried.empty()) << carried.size() << " secrets of the group left in the blob, among them: " << carried[0];
  std::vector<std::string> leaked = left.found_in_freed_blocks();
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " secrets in freed blocks, among them: " << leaked[0];
  // No record of the group left is kept, secret or not.
  auto parts = StateBlobParts::of(blob);
  ASSERT_TRUE(parts);
  const std::string named = mls::JsonKey().bytes(first).text();
  for (const auto& [key, value] : parts->store) {
    EXPECT_EQ(std::search(key.begin(), key.end(), named.begin(), named.end()), key.end())
        << std::string(key.begin(), key.end());
  }
  secure_wipe(blob.data(), blob.size());
  for (uint32_t h : {a, b, c}) qel_mls_destroy(h);
}

}  // namespace
}  // namespace quendrel::testing
