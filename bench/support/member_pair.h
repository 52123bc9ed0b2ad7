// Two members of one real MLS group at the same epoch, made through the C
// interface, each with an ACTIVE node: what the road benchmarks send frames
// between. Set-up that fails ends the program with the last error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quendrel.h"

namespace quendrel::bench {

struct MemberPair {
  uint32_t mls_a = 0, mls_b = 0, node_a = 0, node_b = 0;

  MemberPair() {
    mls_a = qel_mls_create(reinterpret_cast<const uint8_t*>("alice"), 5);
    mls_b = qel_mls_create(reinterpret_cast<const uint8_t*>("bob"), 3);
    if (mls_a == 0 || mls_b == 0) fail("qel_mls_create");
    const std::vector<uint8_t> kp = take(qel_mls_export_key_package(mls_b), "key package");
    const std::vector<uint8_t> welcome = take(qel_mls_invite(mls_a, kp.data(), kp.size()), "invite");
    if (!qel_mls_accept_welcome(mls_b, welcome.data(), welcome.size())) fail("accept welcome");
    uint8_t gid[16];
    if (!qel_mls_group_id(mls_a, gid)) fail("group id");
    const uint64_t epoch = qel_mls_epoch(mls_a);
    node_a = qel_node_create(1, gid);
    node_b = qel_node_create(2, gid);
    qel_node_bootstrap_creator(node_a, epoch);
    qel_node_bootstrap_creator(node_b, epoch);
    qel_string_free(qel_node_drain_events(node_a));
    qel_string_free(qel_node_drain_events(node_b));
  }
  ~MemberPair() {
    qel_node_destroy(node_a);
    qel_node_destroy(node_b);
    qel_mls_destroy(mls_a);
    qel_mls_destroy(mls_b);
  }
  MemberPair(const MemberPair&) = delete;
  MemberPair& operator=(const MemberPair&) = delete;

 private:
  [[noreturn]] static void fail(const char* what) {
    char* e = qel_last_error();
    std::fprintf(stderr, "member pair: %s: %s\n", what, e);
    qel_string_free(e);
    std::abort();
  }

  static std::vector<uint8_t> take(ByteBuffer b, const char* what) {
    if (b.data == nullptr) fail(what);
    std::vector<uint8_t> out(b.data, b.data + b.len);
    qel_buffer_free(b);
    return out;
  }
};

}  // namespace quendrel::bench
