// The qel_mls_* exports: sessions, key packages, Welcomes and commits,
// merging, membership changes and the state blob.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/byte_writer.h"
#include "ffi/export_frame.h"
#include "ffi/mls_registry.h"
#include "quendrel.h"

namespace quendrel::ffi {

using session::MlsSession;
using session::OwnKeyPackage;

Registry<MlsSession>& mls_registry() {
  // Never deleted, like the client registries; kMls ranks a session last, so export_call locks it
  // after any client and node whatever the argument order.
  static auto* r = new Registry<MlsSession>(LockRank::kMls);
  return *r;
}

// Both callers, create and restore, wrap the returned handle in registered before using it.
Handle register_mls_group(MlsSession s) { return mls_registry().insert(std::move(s)); }

// Both overloads end in set_last_error: a session error through its formatted text, a plain Error
// through its message.
void set_last_error_mls(const session::MlsSessionError& e) { set_last_error(session::fmt_mls_session_error(e)); }
void set_last_error_mls(const Error& e) { set_last_error(e.message); }

namespace {

// The unknown-handle text of every kReport export here, and also what qel_mls_export_key_package
// sets when the side table has no entry for the handle.
constexpr std::string_view kInvalidHandle = "invalid MLS handle";

// The member's own key package by MLS handle, for export only.
SideTable<Handle, OwnKeyPackage>& key_package_table() {
  // Filled only by qel_mls_create and emptied by qel_mls_destroy, so a session from
  // qel_mls_restore_state never has an entry here.
  static auto* t = new SideTable<Handle, OwnKeyPackage>();
  return *t;
}

// A length of 0 reads no byte, whatever the pointer.
ByteView input(const uint8_t* data, size_t len) { return len == 0 ? ByteView() : ByteView(data, len); }

// NULL with bytes promised is refused before anything is read, as a failed
// reading of that input.
bool null_input(const uint8_t* data, size_t len) { return null_with_length(data, len); }
// The step passed in ends in ": ", so the text reads, for example, "identity: null pointer with
// non-zero length".
Error null_input_error(std::string_view step) {
  return session::fail(session::MlsSessionError::message(std::string(step) + std::string(kNullWithLength)));
}

// The two prefixes tell a parse failure ("kp parse: ") from a validation failure ("kp validate:
// "); the package is returned only when both pass.
Result<mls::KeyPackage> read_key_package(ByteView bytes) {
  auto kp = session::decode_key_package(bytes);
  if (!kp.ok()) return std::move(kp).error().wrap("kp parse: ");
  Status valid = session::validate_key_package(*kp);
  if (!valid.ok()) return std::move(valid).error().wrap("kp validate: ");
  return kp;
}

}  // namespace

}  // namespace quendrel::ffi

using namespace quendrel;
using namespace quendrel::ffi;

extern "C" uint32_t qel_mls_create(const uint8_t* identity, size_t len) {
  return export_call<Handle>(Frame{ErrorUse::kReport, kInvalidHandle}, no_handles(), [&]() -> Result<Handle> {
    // With no handle to look up, the null check runs inside the work, before MlsSession::create
    // reads anything; as kReport, its text goes into LastError.
    if (null_input(identity, len)) return null_input_error("identity: ");
    QTRY_ASSIGN(MlsSession::Created created, MlsSession::create(input(identity, len)));
    // The session is registered first because the key package table is keyed by the handle this
    // yields.
    QTRY_ASSIGN(Handle h, registered(register_mls_group(std::move(created.session))));
    key_package_table().put(h, std::move(created.key_package));
    return h;
  });
}

extern "C" void qel_mls_destroy(uint32_t mls) {
  export_guard([&] {
    // The session leaves the registry first, then its key package leaves the side table; only
    // export_guard wraps this, so LastError is not touched.
    mls_registry().remove(mls);
    // Taken out and destroyed here; the private keys wipe themselves.
    (void)key_package_table().take(mls);
  });
}

extern "C" uint64_t qel_mls_epoch(uint32_t mls) {
  // kUntouched: LastError is neither emptied nor set, and an unknown handle gives 0, the failure
  // value of an integer result.
  return export_call<uint64_t>(Frame{ErrorUse::kUntouched}, handles(arg(mls_registry(), mls)),
                               [](MlsSession& s) { return s.epoch(); });
}

extern "C" bool qel_mls_group_id(uint32_t mls, uint8_t* out16) {
  return export_call<bool>(Frame{ErrorUse::kReport, kInvalidHandle}, handles(arg(mls_registry(), mls)),
                           [&](MlsSession& s) {
                             // A shorter group id is padded with zeros and a longer one cut, so
                             // out16 gets exactly 16 bytes; an 8-byte id leaves bytes 8 to 15
                             // zero.
                             uint8_t id[16] = {};
                             const Bytes& gid = s.group_id();
                             std::memcpy(id, gid.data(), std::min<size_t>(gid.size(), sizeof id));
                             std::memcpy(out16, id, sizeof id);
                             return true;
                           });
}

extern "C" ByteBuffer qel_mls_export_key_package(uint32_t mls) {
  // Not export_call, because the key package lives in the side table rather than a registry; this
  // writes out the kReport frame by hand.
  return export_guard([&]() -> ByteBuffer {
    clear_last_error();
    // The table's mutex stays held while the key package is encoded, so a
    // concurrent destroy cannot free it underneath.
    return key_package_table().visit(mls, [](OwnKeyPackage* own) -> ByteBuffer {
      // No entry covers an unknown handle and a restored session alike; both report the
      // unknown-handle text.
      if (own == nullptr) {
        set_last_error_text(kInvalidHandle);
        return failed_buffer();
      }
      auto encoded = session::encode_key_package(own->key_package);
      if (!encoded.ok()) {
        set_last_error("kp serialize: " + encoded.error().message);
        return failed_buffer();
      }
      // Copied into a host buffer while the table's mutex is still held.
      return to_buffer(*encoded);
    });
  });
}

extern "C" bool qel_mls_accept_welcome(uint32_t mls, const uint8_t* welcome, size_t len) {
  return export_call<bool>(Frame{ErrorUse::kReport, kInvalidHandle}, handles(arg(mls_registry(), mls)),
                           [&](MlsSession& s) -> Status {
                             // The null check sits in the work, after the lookup: an unknown
                             // handle reports "invalid MLS handle" before a NULL welcome is
                             // noticed.
                             if (null_input(welcome, len)) return null_input_error("welcome parse: ");
                             return s.accept_welcome(input(welcome, len));
                           });
}

extern "C" int32_t qel_mls_process_message(uint32_t mls, const uint8_t* msg, size_t len) {
  return export_call<int32_t>(Frame{ErrorUse::kReport, kInvalidHandle}, handles(arg(mls_registry(), mls)),
                              [&](MlsSession& s) -> Result<int32_t> {
                                if (null_input(msg, len)) return null_input_error("msg parse: ");
                                QTRY_ASSIGN(session::ProcessedKind kind, s.process_message(input(msg, len)));
                                // Shifted by one so a success is never 0, the integer failure
                                // value; the first ProcessedKind comes back as 1.
                                return static_cast<int32_t>(kind) + 1;
                              });
}

extern "C" bool qel_mls_finalize_commit(uint32_t mls) {
  return export_call<bool>(Frame{ErrorUse::kReport, kInvalidHandle}, handles(arg(mls_registry(), mls)),
                           [](MlsSession& s) { return s.merge_staged(); });
}

extern "C" bool qel_mls_clear_pending_commit(uint32_t mls) {
  return export_call<bool>(Frame{ErrorUse::kReport, kInvalidHandle}, handles(arg(mls_registry(), mls)),
                           [](MlsSession& s) { return s.clear_pending_commit(); });
}

extern "C" ByteBuffer qel_mls_invite(uint32_t mls, const uint8_t* key_package, size_t len) {
  return export_call<ByteBuffer>(Frame{ErrorUse::kReport, kInvalidHandle}, handles(arg(mls_registry(), mls)),
                                 [&](MlsSession& s) -> Result<Bytes> {
                                   // A plain make_error rather than a session error, reading "kp
                                   // parse: null pointer with non-zero length", the same prefix
                                   // read_key_package gives a parse failure.
                                   if (null_input(key_package, len)) return make_error("kp parse: " + std::string(kNullWithLength));
                                   QTRY_ASSIGN(mls::KeyPackage kp, read_key_package(input(key_package, len)));
                                   // One key package in; export_call turns the returned bytes into
                                   // the host's buffer.
                                   return s.invite({std::move(kp)});
                                 });
}

extern "C" ByteBuffer qel_mls_invite_full(uint32_t mls, const uint8_t* key_package, size_t len) {
  return export_call<ByteBuffer>(
      Frame{ErrorUse::kReport, kInvalidHandle}, handles(arg(mls_registry(), mls)), [&](MlsSession& s) -> Result<Bytes> {
        if (null_input(key_package, len)) return make_error("kp parse: " + std::string(kNullWithLength));
        QTRY_ASSIGN(mls::KeyPackage kp, read_key_package(input(key_package, len)));
        QTRY_ASSIGN(session::AddResult added, s.add_members({std::move(kp)}));
        // A commit is one PrivateMessage of a group within its bounds, far
        // below 4 GiB; its length field is checked all the same.
        if (added.commit.size() > UINT32_MAX) {
          return session::fail(session::MlsSessionError::message("commit serialize: commit longer than 4294967295 bytes"));
        }
        // The commit's length as 4 little-endian bytes, then the commit, then the Welcome to the
        // end: a 300-byte commit and 900-byte Welcome give 1204 bytes starting 2C 01 00 00.
        ByteWriter w(4 + added.commit.size() + added.welcome.size());
        w.u32le(static_cast<uint32_t>(added.commit.size()));
        w.bytes(added.commit);
        w.bytes(added.welcome);
        return w.take();
      });
}

extern "C" ByteBuffer qel_mls_remove(uint32_t mls, uint32_t leaf_index) {
  // The single leaf_index is the only member removed; export_call turns the returned bytes into
  // the host's buffer.
  return export_call<ByteBuffer>(Frame{ErrorUse::kReport, kInvalidHandle}, handles(arg(mls_registry(), mls)),
                                 [&](MlsSession& s) { return s.remove_members({leaf_index}); });
}

extern "C" ByteBuffer qel_mls_export_state(uint32_t mls) {
  return export_call<ByteBuffer>(Frame{ErrorUse::kReport, kInvalidHandle}, handles(arg(mls_registry(), mls)),
                                 [](MlsSession& s) -> Result<SecretBytes> {
                                   // The blob holds private keys: the library's
                                   // own copy is wiped once the host has its own.
                                   QTRY_ASSIGN(Bytes blob, s.export_state());
                                   // export_call copies this through to_buffer of its view; the
                                   // host's copy is plain malloc memory that qel_buffer_free frees
                                   // or keeps as a spare without wiping.
                                   return SecretBytes(std::move(blob));
                                 });
}

extern "C" uint32_t qel_mls_restore_state(const uint8_t* blob, size_t len) {
  return export_call<Handle>(Frame{ErrorUse::kReport, kInvalidHandle}, no_handles(), [&]() -> Result<Handle> {
    // No handle exists yet, so the check runs inside the work; the text reads "state blob: null
    // pointer with non-zero length".
    if (null_input(blob, len)) return null_input_error("state blob: ");
    QTRY_ASSIGN(MlsSession restored, MlsSession::restore_state(input(blob, len)));
    // A restored session has no key package of its own to export.
    return registered(register_mls_group(std::move(restored)));
  });
}
