// Sessions driven through the C functions, with the host's chores (freeing
// buffers, reading the last error) done once.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "ffi/mls_registry.h"
#include "quendrel.h"

namespace quendrel::testing {

// Takes a result buffer: its bytes, or nullopt for the failure value.
inline std::optional<Bytes> take(ByteBuffer b) {
  if (b.data == nullptr) return std::nullopt;
  Bytes out(b.data, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

inline std::string last_error() {
  char* s = qel_last_error();
  std::string out(s);
  qel_string_free(s);
  return out;
}

inline bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

inline uint32_t create_session(std::string_view identity) {
  uint32_t h = qel_mls_create(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
  EXPECT_NE(h, 0u) << last_error();
  return h;
}

inline Bytes key_package_of(uint32_t h) {
  auto kp = take(qel_mls_export_key_package(h));
  EXPECT_TRUE(kp) << last_error();
  return kp.value_or(Bytes{});
}

struct Invite {
  Bytes commit;
  Bytes welcome;
};

// Splits the result of qel_mls_invite_full.
inline Invite invite_full(uint32_t inviter, const Bytes& kp) {
  auto out = take(qel_mls_invite_full(inviter, kp.data(), kp.size()));
  EXPECT_TRUE(out) << last_error();
  if (!out || out->size() < 4) return {};
  uint32_t n = uint32_t((*out)[0]) | uint32_t((*out)[1]) << 8 | uint32_t((*out)[2]) << 16 | uint32_t((*out)[3]) << 24;
  EXPECT_LE(size_t(4) + n, out->size());
  Invite r;
  r.commit.assign(out->begin() + 4, out->begin() + 4 + n);
  r.welcome.assign(out->begin() + 4 + n, out->end());
  return r;
}

// Runs fn on the locked session behind a handle, as the node and media
// exports do.
template <class F>
auto with_session(uint32_t h, F&& fn) {
  auto ref = ffi::lookup_mls_group(h);
  EXPECT_TRUE(ref);
  std::lock_guard lock(ref.mutex());
  return fn(ref.object());
}

inline Bytes export_key(uint32_t h, uint8_t kind) {
  return with_session(h, [&](session::MlsSession& s) {
    auto k = s.export_secret(kind);
    EXPECT_TRUE(k.ok()) << k.error().message;
    return k.ok() ? k->expose() : Bytes{};
  });
}

inline Result<Bytes> seal(uint32_t h, uint8_t type, uint32_t seq, ByteView pt) {
  return with_session(h, [&](session::MlsSession& s) { return s.seal(type, seq, pt); });
}

inline Result<Bytes> open(uint32_t h, uint8_t type, uint32_t seq, ByteView ct) {
  return with_session(h, [&](session::MlsSession& s) { return s.open(type, seq, ct); });
}

inline mls::GroupStatus status_of(uint32_t h) {
  return with_session(h, [](session::MlsSession& s) { return s.status(); });
}

}  // namespace quendrel::testing
