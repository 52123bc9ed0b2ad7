// The qel_sframe_* exports: receiving sessions, per-sender encryptors and the
// index that makes every encryptor of one (session, sender) pair share one
// counter.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "codec/utf8.h"
#include "ffi/export_frame.h"
#include "ffi/mls_registry.h"
#include "ffi/sframe_registries.h"
#include "quendrel.h"
#include "sframe/suite.h"

namespace quendrel::ffi {

Registry<sframe::SFrameSession>& sframe_session_registry() {
  static auto* r = new Registry<sframe::SFrameSession>(LockRank::kSFrame);
  return *r;
}

Registry<sframe::SFrameEncryptor>& sframe_encryptor_registry() {
  static auto* r = new Registry<sframe::SFrameEncryptor>(LockRank::kSFrame);
  return *r;
}

EncryptorIndex& encryptor_index() {
  static auto* t = new EncryptorIndex();
  return *t;
}

namespace {

using sframe::CipherSuite;
using sframe::EncryptorEntry;
using sframe::EncryptorIndexKey;
using sframe::SFrameEncryptor;
using sframe::SFrameSession;

constexpr std::string_view kInvalidMls = "invalid MLS handle";
constexpr std::string_view kInvalidSession = "invalid session handle";
constexpr std::string_view kInvalidEncryptor = "invalid encryptor handle";

// A host byte input that a NULL pointer promises bytes for is refused before
// anything is read.
Error null_input(std::string_view name) { return make_error(std::string(name) + ": " + std::string(kNullWithLength)); }

// One host byte input: refused as above; else its bytes (none for a length
// of 0).
Result<ByteView> host_input(std::string_view name, const void* data, size_t len) {
  if (null_with_length(data, len)) return null_input(name);
  return host_bytes(data, len);
}

// The byte inputs of encrypt and decrypt, checked before the handle in
// argument order: the frame's own bytes, then the metadata. Every media frame
// passes here, so the ordinary case builds no result values.
Status host_frame_inputs(std::string_view name, const uint8_t* data, size_t len, const uint8_t* metadata,
                         size_t metadata_len, ByteView& data_bytes, ByteView& metadata_bytes) {
  if (null_with_length(data, len)) return null_input(name);
  if (null_with_length(metadata, metadata_len)) return null_input("metadata");
  data_bytes = host_bytes(data, len);
  metadata_bytes = host_bytes(metadata, metadata_len);
  return {};
}

// The checks both create functions make before any handle: the selector,
// then the label (present, no longer than the exporter takes, UTF-8). The
// length comes first: a label the exporter would refuse is not read.
Result<CipherSuite> check_suite_and_label(uint8_t suite, const char* label, size_t label_len, ByteView& bytes) {
  QTRY_ASSIGN(CipherSuite cs, sframe::cipher_suite(suite));
  QTRY_ASSIGN(bytes, host_input("label", label, label_len));
  if (bytes.size() > session::kMaxExporterLabel) return make_error("label: longer than 1073741815 bytes");
  QTRY(codec::validate_utf8(bytes));
  return cs;
}

Handle register_sframe_encryptor(const EncryptorEntry& entry) {
  return sframe_encryptor_registry().insert(SFrameEncryptor{entry.state, entry.kid});
}

// A new handle on the pair's standing state, registered while the index is
// still held so that a concurrent session free cannot slip in between; 0 when
// the pair has no entry (or no handle is left, which register_new reports).
Handle register_on_existing(const EncryptorIndexKey& key) {
  return encryptor_index().locked([&](EncryptorIndex::Map& m) -> Handle {
    auto it = m.find(key);
    return it == m.end() ? 0 : register_sframe_encryptor(it->second);
  });
}

// A state derived from the locked MLS session for a pair that had no entry.
// Another create may have entered the pair meanwhile; its state wins, so the
// pair keeps one counter. The session may also have been freed meanwhile:
// its free removes its entries from the index after unregistering it, so an
// entry put after that removal would never go. Whether the session is still
// registered is therefore asked again under the index's mutex (a lookup
// takes no mutex, and the free's unregistering is ordered before or after
// it); a freed session leaves nothing behind.
Result<Handle> register_new(session::MlsSession& mls, const EncryptorIndexKey& key, uint64_t session_epoch,
                            ByteView label, const CipherSuite& suite) {
  QTRY_ASSIGN(EncryptorEntry fresh,
              sframe::new_encryptor_in(SessionGroupExporter(mls), session_epoch, label, key.second, suite));
  // The session's reference outlives the index's mutex: should a free
  // unregister the session meanwhile, this may be its last reference, and the
  // session is then destroyed after the mutex is released.
  CellRef<SFrameSession> alive;
  std::optional<EncryptorEntry> entry = encryptor_index().locked([&](EncryptorIndex::Map& m) {
    std::optional<EncryptorEntry> out;
    alive = sframe_session_registry().lookup(key.first);
    if (alive) out = m.try_emplace(key, std::move(fresh)).first->second;
    return out;
  });
  if (!entry) return make_error(std::string(kInvalidSession));
  return registered(register_sframe_encryptor(*entry));
}

}  // namespace

}  // namespace quendrel::ffi

using namespace quendrel;
using namespace quendrel::ffi;

extern "C" uint32_t qel_sframe_session_create(uint32_t mls, uint8_t suite, const char* label, size_t label_len) {
  ByteView label_bytes;
  std::optional<sframe::CipherSuite> cs;
  return export_call<Handle>(
      Frame{ErrorUse::kReport, kInvalidMls},
      [&]() -> Status {
        QTRY_ASSIGN(cs, check_suite_and_label(suite, label, label_len, label_bytes));
        return {};
      },
      handles(arg(mls_registry(), mls)),
      [&](session::MlsSession& m) -> Result<Handle> {
        QTRY_ASSIGN(SFrameSession s, SFrameSession::create(SessionGroupExporter(m), *cs, label_bytes));
        // Inserted while the MLS session is still held.
        return registered(sframe_session_registry().insert(std::move(s)));
      });
}

extern "C" void qel_sframe_session_free(uint32_t session) {
  export_guard([&] {
    sframe_session_registry().remove(session);
    // Also when the handle was not registered: entries of a session number
    // go with it. Encryptors keep their own references to their states.
    encryptor_index().remove_if([&](const EncryptorIndexKey& k) { return k.first == session; });
  });
}

extern "C" uint32_t qel_sframe_encryptor_create(uint32_t mls, uint32_t session, uint32_t sender_id, uint8_t suite,
                                                const char* label, size_t label_len) {
  return export_guard([&]() -> Handle {
    clear_last_error();
    ByteView label_bytes;
    auto cs = check_suite_and_label(suite, label, label_len, label_bytes);
    if (!cs.ok()) {
      set_last_error(cs.error().message);
      return 0;
    }
    // Of the SFrame session only its epoch is read, which never changes; the
    // session is locked just for that read and not held after it.
    uint64_t session_epoch = 0;
    if (CellRef<SFrameSession> s = sframe_session_registry().lookup(session)) {
      std::lock_guard lock(s.mutex());
      session_epoch = s.object().epoch();
    } else {
      set_last_error_text(kInvalidSession);
      return 0;
    }
    // Pairs are told apart by the sender's low 16 bits, all that reaches the
    // KID: ids that agree there get one key and salt, so they must share one
    // counter too, or their frames would repeat AES-GCM nonces.
    const EncryptorIndexKey key{session, sender_id & 0xFFFFu};
    if (Handle h = register_on_existing(key)) return h;
    // Only a pair without a state needs the group.
    return export_call<Handle>(Frame{ErrorUse::kReport, kInvalidMls}, handles(arg(mls_registry(), mls)),
                               [&](session::MlsSession& m) { return register_new(m, key, session_epoch, label_bytes, *cs); });
  });
}

extern "C" void qel_sframe_encryptor_free(uint32_t encryptor) {
  export_guard([&] { sframe_encryptor_registry().remove(encryptor); });
}

extern "C" ByteBuffer qel_sframe_encrypt(uint32_t encryptor, const uint8_t* payload, size_t payload_len,
                                         const uint8_t* metadata, size_t metadata_len) {
  ByteView payload_bytes, metadata_bytes;
  // The frame is sealed straight into the buffer the host receives; a frame
  // that fails is wiped and freed with it. The buffer is handed out here
  // rather than as the work's result, which would pass it through memory
  // once more, in pieces whose reloading stalled every frame.
  HostBuffer frame;
  const bool sealed = export_call<bool>(
      Frame{ErrorUse::kReport, kInvalidEncryptor},
      [&] { return host_frame_inputs("payload", payload, payload_len, metadata, metadata_len, payload_bytes,
                                     metadata_bytes); },
      handles(arg(sframe_encryptor_registry(), encryptor)),
      [&](const SFrameEncryptor& e) { return sframe::sframe_encrypt_into(e, payload_bytes, metadata_bytes, frame); });
  return sealed ? frame.release() : failed_buffer();
}

extern "C" ByteBuffer qel_sframe_decrypt(uint32_t session, const uint8_t* frame, size_t frame_len,
                                         const uint8_t* metadata, size_t metadata_len, uint32_t* out_sender_id) {
  ByteView frame_bytes, metadata_bytes;
  // The plaintext is opened straight into the buffer the host receives; a
  // refused frame's buffer is wiped and freed with it. Handed out here, as
  // the encrypted frame is above.
  HostBuffer plaintext;
  const bool opened = export_call<bool>(
      Frame{ErrorUse::kReport, kInvalidSession},
      [&] { return host_frame_inputs("frame", frame, frame_len, metadata, metadata_len, frame_bytes, metadata_bytes); },
      handles(arg(sframe_session_registry(), session)), [&](SFrameSession& s) -> Status {
        QTRY_ASSIGN(uint32_t sender, s.decrypt_into(frame_bytes, metadata_bytes, plaintext));
        if (out_sender_id != nullptr) *out_sender_id = sender;
        return {};
      });
  return opened ? plaintext.release() : failed_buffer();
}
