// Every buffer that held a secret is wiped before it is freed. The program's
// operator delete keeps a copy of every freed block (support/
// freed_block_log.h) while groups are made, joined, changed, saved,
// restored and destroyed through the C functions; the secrets those groups
// held along the way are then looked for in the copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_reader.h"
#include "ffi/mls_registry.h"
#include "mls/group/signer.h"
#include "mls/messages/key_package.h"
#include "mls/schedule/key_schedule.h"
#include "mls/storage/key_value_store.h"
#include "mls/tls/codec.h"
#include "quendrel.h"
#include "support/freed_block_log.h"

namespace quendrel::testing {
namespace {

constexpr size_t kSecretSize = 32;

std::string last_error() {
  char* s = qel_last_error();
  std::string out(s);
  qel_string_free(s);
  return out;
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
  void collect(uint32_t handle, const std::string& who) {
    FreedBlocks::pause();
    {
      auto ref = ffi::lookup_mls_group(handle);
      ASSERT_TRUE(ref);
      std::lock_guard lock(ref.mutex());
      const session::MlsSession& s = ref.object();
      std::string tag = who + " epoch " + std::to_string(s.epoch());
      add(tag + " signer", s.signer().private_key.view());
      s.store().read_all([&](const mls::KeyValueStore::Map& map) {
        for (const auto& [key, value] : map) read_record(tag, key, value);
      });
    }
    FreedBlocks::resume();
  }

  size_t size() const { return secrets_.size(); }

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

  static bool labelled(const Bytes& key, std::string_view label) {
    return key.size() > label.size() && std::memcmp(key.data(), label.data(), label.size()) == 0 &&
           key[label.size()] == '[';
  }

  void read_record(const std::string& tag, const Bytes& key, const Bytes& value) {
    if (labelled(key, mls::record::kEpochSecrets)) {
      auto s = mls::decode_epoch_secrets(value);
      ASSERT_TRUE(s.ok());
      add(tag + " sender_data_secret", s->sender_data_secret.view());
      add(tag + " exporter_secret", s->exporter_secret.view());
      add(tag + " external_secret", s->external_secret.view());
      add(tag + " confirmation_key", s->confirmation_key.view());
      add(tag + " membership_key", s->membership_key.view());
      add(tag + " resumption_psk", s->resumption_psk.view());
      add(tag + " epoch_authenticator", s->epoch_authenticator.view());
      add(tag + " init_secret", s->init_secret.view());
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

}  // namespace
}  // namespace quendrel::testing
