// Calls on one session from several threads are serialised by its lock;
// calls on different sessions run side by side; a destroy while calls are
// in flight lets them finish.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace quendrel::testing
