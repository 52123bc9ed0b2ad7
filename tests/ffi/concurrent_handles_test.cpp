// Every kind of object made, used and destroyed through the C interface on
// several threads at once, while other threads call with those same handles
// (live, being destroyed, or gone) and destroy them a second time. Each
// worker's own calls succeed while its objects live; once destroyed, every
// handle answers as unknown, however many objects came after it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quendrel.h"

namespace {

enum Kind { kMls, kNode, kVux, kZyn, kKwo, kSession, kEncryptor, kKinds };

constexpr std::string_view kLabel = "media";
constexpr std::string_view kBadClient = R"({"status":"error","reason":"bad client"})";

std::string take_text(char* s) {
  std::string out = s != nullptr ? s : "(null)";
  qel_string_free(s);
  return out;
}

std::string last_error() { return take_text(qel_last_error()); }

// One frame through the buffer a call returned: true when it was made.
bool made(ByteBuffer b) {
  const bool ok = b.data != nullptr;
  qel_buffer_free(b);
  return ok;
}

void destroy(Kind kind, uint32_t h) {
  switch (kind) {
    case kMls: qel_mls_destroy(h); break;
    case kNode: qel_node_destroy(h); break;
    case kVux: vux_client_destroy(h); break;
    case kZyn: zyn_client_destroy(h); break;
    case kKwo: kwo_client_destroy(h); break;
    case kSession: qel_sframe_session_free(h); break;
    case kEncryptor: qel_sframe_encryptor_free(h); break;
    case kKinds: break;
  }
}

// What a call on an unknown handle of the kind answers; empty when it
// answered otherwise.
std::string unknown_answer(Kind kind, uint32_t h) {
  const uint8_t payload[4] = {1, 2, 3, 4};
  switch (kind) {
    case kMls: {
      uint8_t gid[16];
      return qel_mls_group_id(h, gid) ? "" : last_error();
    }
    case kNode: return qel_node_state(h) == -1 ? "unknown node" : "";
    case kVux: return take_text(vux_client_accept(h, 0, payload, sizeof payload, 0));
    case kZyn: return take_text(zyn_client_accept(h, 0, payload, sizeof payload, 0));
    case kKwo: return take_text(kwo_client_accept(h, 0, payload, sizeof payload, 0));
    case kSession: return made(qel_sframe_decrypt(h, payload, sizeof payload, nullptr, 0, nullptr)) ? "" : last_error();
    case kEncryptor: return made(qel_sframe_encrypt(h, payload, sizeof payload, nullptr, 0)) ? "" : last_error();
    case kKinds: break;
  }
  return "";
}

std::string expected_unknown(Kind kind) {
  switch (kind) {
    case kMls: return "invalid MLS handle";
    case kNode: return "unknown node";
    case kVux:
    case kZyn:
    case kKwo: return std::string(kBadClient);
    case kSession: return "invalid session handle";
    case kEncryptor: return "invalid encryptor handle";
    case kKinds: break;
  }
  return "";
}

// The handles one worker's round made, for the other threads to call with.
struct Round {
  std::array<std::atomic<uint32_t>, kKinds> handles{};
  std::atomic<bool> going{false};  // set just before the worker destroys them
};

TEST(ConcurrentHandles, CreateUseAndDestroyEveryKindAcrossThreads) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 12;
  constexpr int kMeddlers = 3;
  std::vector<Round> rounds(kWorkers * kRounds);
  std::atomic<int> workers_done{0};
  std::atomic<bool> failed{false};
  std::vector<std::string> failures(kWorkers);

  auto worker = [&](int w) {
    std::vector<std::array<uint32_t, kKinds>> mine;
    const uint8_t payload[160] = {0x5A};
    auto fail = [&](std::string what) {
      if (failures[w].empty()) failures[w] = what + ": " + last_error();
      failed = true;
    };
    for (int r = 0; r < kRounds; ++r) {
      std::array<uint32_t, kKinds> h{};
      h[kMls] = qel_mls_create(reinterpret_cast<const uint8_t*>("member"), 6);
      uint8_t gid[16];
      if (h[kMls] == 0 || !qel_mls_group_id(h[kMls], gid)) return fail("mls");
      h[kNode] = qel_node_create(1, gid);
      if (!qel_node_bootstrap_creator(h[kNode], qel_mls_epoch(h[kMls]))) return fail("node");
      h[kVux] = vux_client_create();
      h[kZyn] = zyn_client_create();
      h[kKwo] = kwo_client_create();
      h[kSession] = qel_sframe_session_create(h[kMls], 0, kLabel.data(), kLabel.size());
      h[kEncryptor] = qel_sframe_encryptor_create(h[kMls], h[kSession], 5, 0, kLabel.data(), kLabel.size());
      if (h[kVux] == 0 || h[kZyn] == 0 || h[kKwo] == 0 || h[kSession] == 0 || h[kEncryptor] == 0)
        return fail("create");

      Round& round = rounds[w * kRounds + r];
      for (int k = 0; k < kKinds; ++k) round.handles[k].store(h[k]);

      for (int i = 0; i < 4; ++i) {
        if (!made(vux_client_send(h[kVux], h[kNode], h[kMls], 1, 7, i, payload, sizeof payload, i % 3)))
          return fail("vux send");
        if (!made(zyn_client_send(h[kZyn], h[kNode], h[kMls], 2, 200, 0, 100 * r + i, i % 3)))
          return fail("zyn send");
        if (!made(kwo_client_send(h[kKwo], h[kNode], h[kMls], 3, i, payload, 1, i % 3))) return fail("kwo send");
        ByteBuffer frame = qel_sframe_encrypt(h[kEncryptor], payload, sizeof payload, nullptr, 0);
        if (frame.data == nullptr) return fail("encrypt");
        uint32_t sender = 0;
        const bool opened = made(qel_sframe_decrypt(h[kSession], frame.data, frame.len, nullptr, 0, &sender));
        qel_buffer_free(frame);
        // Meddlers encrypt on this encryptor too, so a frame may come
        // after a newer one; it still opens (the replay window is wide).
        if (!opened || sender != 5) return fail("decrypt");
      }

      round.going = true;
      // Destroyed in another order each round.
      for (int k = 0; k < kKinds; ++k) {
        const int kind = (k + r) % kKinds;
        destroy(static_cast<Kind>(kind), h[kind]);
      }
      mine.push_back(h);
    }
    // Once gone, a handle is never found again, whatever came after it.
    for (const auto& h : mine) {
      for (int k = 0; k < kKinds; ++k) {
        const std::string got = unknown_answer(static_cast<Kind>(k), h[k]);
        if (got != expected_unknown(static_cast<Kind>(k))) return fail("kind " + std::to_string(k) + " found: " + got);
      }
    }
  };

  // Calls with the handles of random published rounds, and destroys those
  // whose worker is destroying them too.
  auto meddler = [&](int m) {
    std::minstd_rand rng(m + 1);
    const uint8_t payload[16] = {1};
    while (workers_done.load() < kWorkers) {
      Round* round = &rounds[rng() % rounds.size()];
      if (round->handles[kMls].load() == 0) continue;
      uint32_t h[kKinds];
      for (int k = 0; k < kKinds; ++k) h[k] = round->handles[k].load();
      (void)qel_node_state(h[kNode]);
      (void)qel_mls_epoch(h[kMls]);
      qel_buffer_free(vux_client_send(h[kVux], h[kNode], h[kMls], 9, 9, 9, payload, sizeof payload, 0));
      qel_string_free(kwo_client_accept(h[kKwo], 0, payload, sizeof payload, 1));
      qel_buffer_free(qel_sframe_encrypt(h[kEncryptor], payload, sizeof payload, nullptr, 0));
      qel_buffer_free(qel_sframe_decrypt(h[kSession], payload, sizeof payload, nullptr, 0, nullptr));
      if (round->going.load()) {
        for (int k = 0; k < kKinds; ++k) destroy(static_cast<Kind>(k), h[k]);
      }
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      worker(w);
      ++workers_done;
    });
  }
  for (int m = 0; m < kMeddlers; ++m) threads.emplace_back(meddler, m);
  for (auto& t : threads) t.join();
  for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(failures[w], "") << "worker " << w;
  EXPECT_FALSE(failed);
}

}  // namespace
