// Calls on one session from several threads are serialised by its lock;
// calls on different sessions run side by side; a destroy while calls are
// in flight lets them finish.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "session/session_fixture.h"

namespace quendrel::testing {
namespace {

TEST(ConcurrentSession, SealExportAndDestroyAcrossThreads) {
  uint32_t a = create_session("a");
  uint32_t b = create_session("b");
  Bytes kp = key_package_of(b);
  auto welcome = take(qel_mls_invite(a, kp.data(), kp.size()));
  ASSERT_TRUE(qel_mls_accept_welcome(b, welcome->data(), welcome->size()));

  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t seq = 0; seq < 25; ++seq) {
        Bytes pt = {uint8_t(t), uint8_t(seq)};
        auto sealed = seal(a, 1, seq, pt);
        if (!sealed.ok()) continue;
        auto plain = open(b, 1, seq, *sealed);
        if (plain.ok() && *plain == pt) ++opened;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      ByteBuffer blob = qel_mls_export_state(a);
      EXPECT_NE(blob.data, nullptr);
      qel_buffer_free(blob);
      (void)qel_mls_epoch(b);
      ByteBuffer kpb = qel_mls_export_key_package(b);
      qel_buffer_free(kpb);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(opened.load(), 4 * 25);

  // Destroy races a stream of calls: each call either finds the session or
  // reports the unknown handle; none meets a freed one.
  std::thread user([&] {
    for (int i = 0; i < 50; ++i) {
      ByteBuffer blob = qel_mls_export_state(b);
      if (blob.data == nullptr) {
        EXPECT_EQ(last_error(), "invalid MLS handle");
      }
      qel_buffer_free(blob);
    }
  });
  qel_mls_destroy(b);
  user.join();
  qel_mls_destroy(a);
}

// Seals on one session from several threads while another thread moves its
// epoch: every frame is sealed under the exporter's key of the epoch the
// session stood in at that moment, never a key kept from an earlier one.
TEST(ConcurrentSession, KeptFrameKeysFollowEpochMovesAcrossThreads) {
  uint32_t a = create_session("a");
  std::atomic<int> mismatches{0}, sealed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t seq = 1; seq <= 40; ++seq) {
        with_session(a, [&](session::MlsSession& s) {
          const Bytes pt = {uint8_t(t), uint8_t(seq)};
          auto frame = s.seal(1, seq, pt);
          auto key = s.export_secret(1);
          Bytes nonce(12, 0);
          nonce[3] = static_cast<uint8_t>(seq);
          auto expected = crypto::aead_seal(crypto::Aead::kChaCha20Poly1305, key->view(), nonce, {}, pt);
          if (!frame.ok() || *frame != *expected) ++mismatches;
          ++sealed;
        });
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 4; ++i) {
      uint32_t joiner = create_session("joiner");
      Bytes kp = key_package_of(joiner);
      EXPECT_TRUE(take(qel_mls_invite(a, kp.data(), kp.size()))) << last_error();
      qel_mls_destroy(joiner);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(sealed.load(), 3 * 40);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(qel_mls_epoch(a), 4u);
  qel_mls_destroy(a);
}

}  // namespace
}  // namespace quendrel::testing
