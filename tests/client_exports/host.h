// A host in miniature for the client exports: two members' nodes in one
// group with their stand-in MLS sessions, and the host's side of the road
// (strip the tag, hand the envelope to the other node, pull each received
// payload out of the events).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "ffi/node_registry.h"
#include "node/test_cipher.h"
#include "quendrel.h"

namespace quendrel::client_exports_test {

// Standard base64 with padding, as node events carry it.
inline std::optional<Bytes> base64_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t acc = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        ++pad;
        acc <<= 6;
        continue;
      }
      int v = value(c);
      if (v < 0 || pad > 0) return std::nullopt;
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(acc));
  }
  return out;
}

inline std::string take_string(char* s) {
  std::string out = s != nullptr ? s : "<NULL>";
  qel_string_free(s);
  return out;
}

inline std::string last_error() { return take_string(qel_last_error()); }

struct Received {
  Bytes plaintext;
  uint8_t codec = 0;
  std::string stream_type;
};

struct Member {
  uint32_t node = 0;
  uint32_t mls = 0;
  node::testing::TestCipher* cipher = nullptr;  // owned by the MLS registry
};

inline Member make_member(uint32_t node_id, uint64_t epoch) {
  static const uint8_t kGroup[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                     0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  Member m;
  m.node = qel_node_create(node_id, kGroup);
  auto cipher = std::make_unique<node::testing::TestCipher>(Bytes(32, 0x42), epoch);
  m.cipher = cipher.get();
  m.mls = ffi::register_frame_cipher(std::move(cipher));
  qel_node_bootstrap_creator(m.node, epoch);
  qel_string_free(qel_node_drain_events(m.node));
  return m;
}

inline void free_member(const Member& m) {
  qel_node_destroy(m.node);
  ffi::mls_cipher_registry().remove(m.mls);
}

// Carries a send's result to the receiver: the envelope without its tag,
// through qel_node_on_wire; returns the payloads received.
inline std::vector<Received> deliver(ByteBuffer sent, const Member& to) {
  std::vector<Received> out;
  EXPECT_NE(sent.data, nullptr) << last_error();
  if (sent.data == nullptr) return out;
  EXPECT_GE(sent.len, 4u);
  std::string events = take_string(qel_node_on_wire(to.node, to.mls, sent.data + 4, sent.len - 4));
  qel_buffer_free(sent);
  for (const auto& e : nlohmann::json::parse(events)) {
    if (e["kind"] != "payload_received") {
      ADD_FAILURE() << "unexpected event " << e.dump();
      continue;
    }
    auto pt = base64_decode(e["plaintext_b64"].get<std::string>());
    EXPECT_TRUE(pt.has_value());
    out.push_back(Received{pt.value_or(Bytes{}), e["codec"].get<uint8_t>(), e["stream_type"].get<std::string>()});
  }
  return out;
}

// The one payload that a send brought to the receiver.
inline Received deliver_one(ByteBuffer sent, const Member& to) {
  std::vector<Received> got = deliver(sent, to);
  EXPECT_EQ(got.size(), 1u);
  return got.empty() ? Received{} : got.front();
}

}  // namespace quendrel::client_exports_test
