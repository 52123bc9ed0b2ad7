// A host in miniature for the client exports: two members' nodes and MLS
// sessions in one group, and the host's side of the road
// (strip the tag, hand the envelope to the other node, pull each received
// payload out of the events).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "ffi/node_registry.h"
#include "ffi/mls_registry.h"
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
  uint32_t mls = 0;  // the MLS session (qel_mls_create), for the sends and qel_node_on_wire
};

// A member with its own one-member group and an ACTIVE node at epoch (the
// node's epoch is the key phase; the group's own epoch keys the seal).
inline Member make_member(uint32_t node_id, uint64_t epoch, uint32_t mls = 0) {
  Member m;
  if (mls == 0) {
    const std::string identity = "member " + std::to_string(node_id);
    mls = qel_mls_create(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
  }
  EXPECT_NE(mls, 0u) << last_error();
  m.mls = mls;
  uint8_t gid[16] = {};
  EXPECT_TRUE(qel_mls_group_id(m.mls, gid));
  m.node = qel_node_create(node_id, gid);
  qel_node_bootstrap_creator(m.node, epoch);
  qel_string_free(qel_node_drain_events(m.node));
  return m;
}

inline void free_member(const Member& m) {
  qel_node_destroy(m.node);
  qel_mls_destroy(m.mls);
}

inline Bytes take_bytes(ByteBuffer b) {
  EXPECT_NE(b.data, nullptr) << last_error();
  Bytes out = b.data != nullptr ? Bytes(b.data, b.data + b.len) : Bytes{};
  qel_buffer_free(b);
  return out;
}

// Two members (node ids 1 and 2) of one group, nodes ACTIVE at epoch.
struct Pair {
  Member alice, bob;
};

inline Pair make_pair(uint64_t epoch) {
  const uint32_t a = qel_mls_create(reinterpret_cast<const uint8_t*>("alice"), 5);
  const uint32_t b = qel_mls_create(reinterpret_cast<const uint8_t*>("bob"), 3);
  const Bytes kp = take_bytes(qel_mls_export_key_package(b));
  const Bytes welcome = take_bytes(qel_mls_invite(a, kp.data(), kp.size()));
  EXPECT_TRUE(qel_mls_accept_welcome(b, welcome.data(), welcome.size())) << last_error();
  return Pair{make_member(1, epoch, a), make_member(2, epoch, b)};
}

// Moves the pair's group to its next epoch, as the commit that goes with a
// transition does: Alice adds a member, both merge. A node's numbers restart
// at a transition and may seal again only under the new epoch's keys.
inline void next_group_epoch(const Pair& p) {
  const uint32_t extra = qel_mls_create(reinterpret_cast<const uint8_t*>("extra"), 5);
  const Bytes kp = take_bytes(qel_mls_export_key_package(extra));
  const Bytes out = take_bytes(qel_mls_invite_full(p.alice.mls, kp.data(), kp.size()));
  ASSERT_GE(out.size(), 4u);
  const uint32_t n = uint32_t{out[0]} | uint32_t{out[1]} << 8 | uint32_t{out[2]} << 16 | uint32_t{out[3]} << 24;
  ASSERT_LE(n, out.size() - 4);
  EXPECT_TRUE(qel_mls_finalize_commit(p.alice.mls)) << last_error();
  EXPECT_EQ(qel_mls_process_message(p.bob.mls, out.data() + 4, n), 1) << last_error();
  EXPECT_TRUE(qel_mls_finalize_commit(p.bob.mls)) << last_error();
  qel_mls_destroy(extra);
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
