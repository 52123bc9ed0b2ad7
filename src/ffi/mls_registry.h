// The MLS session family as the other families see it: the registry of
// sessions, and the two views that nodes and media encryption take of a
// session they hold locked for a call.
//
//   auto cipher = SessionFrameCipher(session);   // node::FrameCipher
//   auto exporter = SessionGroupExporter(session);  // sframe::GroupExporter
//
// Both are built on the stack for one call and hold a reference only.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "ffi/registry.h"
#include "node/frame_cipher.h"
#include "session/mls_session.h"
#include "sframe/group_exporter.h"

namespace quendrel::ffi {

Registry<session::MlsSession>& mls_registry();
inline CellRef<session::MlsSession> lookup_mls_group(Handle h) { return mls_registry().lookup(h); }
Handle register_mls_group(session::MlsSession s);

// A session error's display into the calling thread's LastError.
void set_last_error_mls(const session::MlsSessionError& e);
// The same for an error that a session operation returned (its text is
// already the display).
void set_last_error_mls(const Error& e);

class SessionFrameCipher final : public node::FrameCipher {
 public:
  explicit SessionFrameCipher(session::MlsSession& s) : s_(s) {}
  uint64_t epoch() const override { return s_.epoch(); }
  Status seal_into(uint8_t stream_type, uint32_t seq, ByteView plaintext, std::span<uint8_t> out) override {
    return s_.seal_into(stream_type, seq, plaintext, out);
  }
  Result<Bytes> open(uint8_t stream_type, uint32_t seq, ByteView sealed) override {
    return s_.open(stream_type, seq, sealed);
  }
  Status open_into(uint8_t stream_type, uint32_t seq, ByteView sealed, Bytes& out) override {
    return s_.open_into(stream_type, seq, sealed, out);
  }

 private:
  session::MlsSession& s_;
};

class SessionGroupExporter final : public sframe::GroupExporter {
 public:
  explicit SessionGroupExporter(const session::MlsSession& s) : s_(s) {}
  uint64_t epoch() const override { return s_.epoch(); }
  Result<SecretBytes> export_secret(ByteView label, ByteView context, size_t length) const override {
    return s_.export_raw(label, context, length);
  }

 private:
  const session::MlsSession& s_;
};

}  // namespace quendrel::ffi
