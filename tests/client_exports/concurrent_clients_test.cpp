// Sends and accepts from several threads on shared clients and one node:
// each call's client state changes one call at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "clients/wire/vux_payload.h"
#include "host.h"
#include "node/envelope.h"

namespace quendrel::client_exports_test {
namespace {

TEST(ConcurrentClients, SharedSenderAndReceiver) {
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kFrames = 50;
  const Pair pair = make_pair(3);
  const Member alice = pair.alice, bob = pair.bob;
  const uint32_t tx = vux_client_create(), rx = vux_client_create();

  // Each thread sends its own media source's frames through one client and
  // one node.
  std::vector<std::vector<Bytes>> envelopes(kThreads);
  {
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (uint32_t i = 0; i < kFrames; ++i) {
          ByteBuffer b = vux_client_send(tx, alice.node, alice.mls, t, 100 + t, i, nullptr, 0, t % 3);
          if (b.data == nullptr) return;
          envelopes[t].emplace_back(b.data + 4, b.data + b.len);
          qel_buffer_free(b);
          zyn_client_destroy(zyn_client_create());  // other registries stay usable meanwhile
        }
      });
    }
    for (auto& th : threads) th.join();
  }

  // The node numbered the frames 1..N without gaps or repeats; the host
  // delivers them in that order.
  std::vector<std::pair<uint32_t, uint32_t>> order;  // (seq, thread)
  std::vector<std::vector<Received>> received(kThreads);
  for (uint32_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(envelopes[t].size(), kFrames);
    for (const Bytes& e : envelopes[t]) order.emplace_back(node::decode_frame(e)->seq, t);
  }
  std::sort(order.begin(), order.end());
  std::vector<size_t> next(kThreads, 0);
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_EQ(order[i].first, i + 1);
    const uint32_t t = order[i].second;
    const Bytes& e = envelopes[t][next[t]++];
    std::string events = take_string(qel_node_on_wire(bob.node, bob.mls, e.data(), e.size()));
    for (const auto& ev : nlohmann::json::parse(events)) {
      received[t].push_back(Received{*base64_decode(ev["plaintext_b64"].get<std::string>()), ev["codec"].get<uint8_t>(),
                                     ev["stream_type"].get<std::string>()});
    }
  }

  // Each thread accepts its own source's frames on one shared client: every
  // one is new, numbered 1..kFrames.
  std::vector<int> fresh(kThreads, 0);
  {
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (const Received& r : received[t]) {
          std::string v = take_string(vux_client_accept(rx, 3, r.plaintext.data(), r.plaintext.size(), r.codec));
          if (v.find(R"("status":"new")") != std::string::npos) ++fresh[t];
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  for (uint32_t t = 0; t < kThreads; ++t) {
    ASSERT_EQ(received[t].size(), kFrames);
    EXPECT_EQ(fresh[t], static_cast<int>(kFrames)) << t;
    auto last = clients::decode_vux_payload(received[t].back().plaintext,
                                            static_cast<clients::PayloadFormat>(received[t].back().codec));
    EXPECT_EQ(last->rtp_sequence, kFrames);
  }
  vux_client_destroy(tx);
  vux_client_destroy(rx);
  free_member(alice);
  free_member(bob);
}

}  // namespace
}  // namespace quendrel::client_exports_test
