// Frame keys and the ChaCha20-Poly1305 seal between members of one group.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "crypto/crypto.h"
#include "mls/crypto/labeled.h"
#include "session/session_fixture.h"

namespace quendrel::testing {
namespace {

constexpr std::string_view kAeadFailure = "aead: authentication failed";

struct Pair {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  Pair() {
    Bytes kp = key_package_of(b);
    auto welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
    EXPECT_TRUE(welcome);
    EXPECT_TRUE(qel_mls_accept_welcome(b, welcome->data(), welcome->size())) << last_error();
  }
  ~Pair() {
    qel_mls_destroy(a);
    qel_mls_destroy(b);
  }
};

TEST(SessionFrameSeal, LayoutAndRoundTrip) {
  Pair p;
  const Bytes pt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto sealed = seal(p.a, 2, 42, pt);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), pt.size() + 16);
  // Both members seal alike: the key and nonce depend only on the epoch,
  // the stream type and the sequence number.
  EXPECT_EQ(seal(p.b, 2, 42, pt).value(), *sealed);
  EXPECT_EQ(open(p.b, 2, 42, *sealed).value(), pt);

  auto empty = seal(p.a, 0, 1, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(open(p.b, 0, 1, *empty).value(), Bytes{});

  // Keys of the four kinds differ from each other.
  for (uint8_t i = 0; i < 4; ++i)
    for (uint8_t j = i + 1; j < 4; ++j) EXPECT_NE(export_key(p.a, i), export_key(p.a, j));
}

TEST(SessionFrameSeal, RefusalsAreOneAeadFailure) {
  Pair p;
  const Bytes pt = {'f', 'r', 'a', 'm', 'e'};
  Bytes sealed = seal(p.a, 1, 9, pt).value();
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t seq;
    Bytes input;
  };
  std::vector<Case> cases = {
      {"other stream type", 3, 9, sealed},
      {"other sequence number", 1, 10, sealed},
  };
  for (size_t n = 0; n < 16; ++n) cases.push_back({"short input", 1, 9, Bytes(sealed.begin(), sealed.begin() + n)});
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes flipped = sealed;
    flipped[i] ^= 0x80;
    cases.push_back({"flipped bit", 1, 9, flipped});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open(p.b, c.type, c.seq, c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kAeadFailure);
  }
}

TEST(SessionFrameSeal, KeysFollowTheMergedEpochOnly) {
  Pair p;
  const Bytes pt = {7};
  Bytes old_epoch = seal(p.a, 1, 1, pt).value();
  // While an own commit waits, both still use the current epoch's keys.
  uint32_t c = create_session("c");
  Invite inv = invite_full(p.a, key_package_of(c));
  ASSERT_EQ(qel_mls_process_message(p.b, inv.commit.data(), inv.commit.size()), 1);
  EXPECT_EQ(open(p.b, 1, 1, seal(p.a, 1, 1, pt).value()).value(), pt);
  ASSERT_TRUE(qel_mls_finalize_commit(p.a));
  ASSERT_TRUE(qel_mls_finalize_commit(p.b));
  auto stale = open(p.b, 1, 1, old_epoch);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, kAeadFailure);
  EXPECT_EQ(open(p.b, 1, 1, seal(p.a, 1, 1, pt).value()).value(), pt);
  qel_mls_destroy(c);
}

// The frame seal under `key` as the exporter gives it, with a context made
// for this one message.
Bytes seal_under(const Bytes& key, uint32_t seq, ByteView pt) {
  Bytes nonce(12, 0);
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  return crypto::aead_seal(crypto::Aead::kChaCha20Poly1305, key, nonce, {}, pt).value();
}

size_t keys_held(uint32_t h) {
  return with_session(h, [](session::MlsSession& s) { return s.frame_keys_held(); });
}

// Each stream type's key is derived once per epoch and kept; it is exactly
// the exporter's secret, and every change that may move the epoch (a merge,
// a clear) drops all of them.
TEST(SessionFrameSeal, KeptKeysAreTheExportersOfTheCurrentEpoch) {
  Pair p;
  const Bytes pt = {'k', 'e', 'y'};
  EXPECT_EQ(keys_held(p.a), 0u);
  auto check_all_kinds = [&](uint32_t seq) {
    for (uint8_t kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(static_cast<int>(kind));
      EXPECT_EQ(seal(p.a, kind, seq, pt).value(), seal_under(export_key(p.a, kind), seq, pt));
      EXPECT_EQ(seal(p.a, kind, seq + 1, pt).value(), seal_under(export_key(p.a, kind), seq + 1, pt));
    }
    EXPECT_EQ(keys_held(p.a), 4u);
  };
  check_all_kinds(1);

  ASSERT_TRUE(qel_mls_clear_pending_commit(p.a));
  EXPECT_EQ(keys_held(p.a), 0u);
  check_all_kinds(3);

  uint32_t c = create_session("c");
  Bytes kp = key_package_of(c);
  ASSERT_TRUE(take(qel_mls_invite(p.a, kp.data(), kp.size())));
  EXPECT_EQ(keys_held(p.a), 0u);
  check_all_kinds(5);
  qel_mls_destroy(c);

  // A restored session starts without keys and derives the same ones.
  auto blob = take(qel_mls_export_state(p.a));
  ASSERT_TRUE(blob);
  uint32_t restored = qel_mls_restore_state(blob->data(), blob->size());
  ASSERT_NE(restored, 0u) << last_error();
  EXPECT_EQ(keys_held(restored), 0u);
  EXPECT_EQ(seal(restored, 2, 9, pt).value(), seal(p.a, 2, 9, pt).value());
  qel_mls_destroy(restored);
}

TEST(SessionFrameSeal, ExporterLimits) {
  Pair p;
  with_session(p.a, [](session::MlsSession& s) {
    auto big = s.export_raw(as_bytes("label"), {}, 65536);
    ASSERT_FALSE(big.ok());
    EXPECT_TRUE(starts_with(big.error().message, "mls: export_raw: ")) << big.error().message;
    auto ok = s.export_raw(as_bytes("label"), Bytes{0, 0, 0, 0, 0, 0, 0, 1}, 32);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 32u);
    // A frame key is the exporter's output for its label with no context.
    EXPECT_EQ(s.export_raw(as_bytes("qel/audio"), {}, 32)->expose(), s.export_secret(1)->expose());
  });
}

TEST(SessionFrameSeal, ExporterLabelBeyondAVectorIsRefused) {
  Pair p;
  // Zero pages the exporter refuses by their size alone, without reading.
  const size_t longest = mls::kMaxExportLabel;
  void* pages = mmap(nullptr, longest + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  ByteView label(static_cast<const uint8_t*>(pages), longest + 1);
  with_session(p.a, [&](session::MlsSession& s) {
    auto refused = s.export_raw(label, {}, 32);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "mls: export_raw: exporter label longer than 1073741815 bytes");
    EXPECT_TRUE(s.export_raw(label.first(64), {}, 32).ok());
  });
  munmap(pages, longest + 1);
}

}  // namespace
}  // namespace quendrel::testing
