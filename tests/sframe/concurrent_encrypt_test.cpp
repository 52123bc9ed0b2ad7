/*
 * Runs eight threads that each hold a copy of one encryptor handle and checks that their shared
 * state hands out distinct counters. Together the 3200 frames carry each of the counters 0 to 3199
 * exactly once, and a receiver built from the same base key, epoch 3 and suite opens every one of
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "sframe/encryptor.h"
#include "sframe/header.h"
#include "sframe/session.h"

namespace quendrel::sframe {
namespace {

TEST(ConcurrentSFrameEncrypt, HandlesOfOnePairNeverRepeatACounter) {
  constexpr int kThreads = 8;
  constexpr int kFrames = 400;
  const CipherSuite suite = *cipher_suite(kAes128GcmSha256);
  SecretBytes base(Bytes(32, 0x5A));
  SFrameEncryptor shared = create_encryptor(base.view(), 3, 5, suite);

  std::vector<std::vector<Bytes>> frames(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread holds its own handle on the one state.
    threads.emplace_back([&, t, handle = shared] {
      for (int i = 0; i < kFrames; ++i) {
        auto f = sframe_encrypt(handle, as_bytes("frame"), {});
        // A failed encrypt is not pushed here, so it shows up below as a list shorter than
        // kFrames.
        if (f.ok()) frames[t].push_back(std::move(*f));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::pair<uint64_t, Bytes>> by_ctr;
  for (auto& list : frames) {
    ASSERT_EQ(list.size(), static_cast<size_t>(kFrames));
    for (auto& f : list) by_ctr.emplace_back(parse_header(f)->header.ctr, std::move(f));
  }
  std::sort(by_ctr.begin(), by_ctr.end());
  // After sorting, entry i must hold counter i. A repeated or skipped counter would shift every
  // later entry.
  for (size_t i = 0; i < by_ctr.size(); ++i) ASSERT_EQ(by_ctr[i].first, i);

  // Every frame opens once at the receiver when delivered in counter order.
  SFrameSession bob(suite, SecretBytes(Bytes(32, 0x5A)), 3);
  // Ascending order means no genuine frame should be refused as a replay.
  for (const auto& [ctr, f] : by_ctr) {
    auto d = bob.decrypt(f, {});
    ASSERT_TRUE(d.ok()) << ctr << ": " << d.error().message;
  }
}

}  // namespace
}  // namespace quendrel::sframe
