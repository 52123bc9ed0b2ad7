// The kwo_client_* exports: the text client's create, destroy, reset, send
// and accept.
#include "clients/host_format.h"
#include "clients/verdicts.h"
#include "codec/utf8.h"
#include "ffi/client_exports.h"
#include "ffi/client_registries.h"
#include "quendrel.h"

namespace quendrel::ffi {

Registry<clients::KwoClient>& kwo_registry() {
  // Allocated once and never deleted, so no static destructor takes the registry away from exports
  // called late in process exit; kClient ranks a client's mutex first in export_call's lock order.
  static auto* r = new Registry<clients::KwoClient>(LockRank::kClient);
  return *r;
}

}  // namespace quendrel::ffi

using namespace quendrel;
using namespace quendrel::ffi;

extern "C" uint32_t kwo_client_create(void) {
  // Returns the new client's handle; export_guard turns any exception, such as exhausted memory,
  // into the end of the process.
  return export_guard([] { return kwo_registry().emplace(); });
}

extern "C" void kwo_client_destroy(uint32_t client) {
  export_guard([&] { kwo_registry().remove(client); });
}

extern "C" void kwo_client_reset(uint32_t client) {
  // Only the client's window is reset; through client_reset an unknown handle is ignored and
  // LastError is left untouched.
  client_reset(kwo_registry(), client, [](clients::KwoClient& c) { c.window().reset(); });
}

extern "C" ByteBuffer kwo_client_send(uint32_t client, uint32_t node, uint32_t mls, uint32_t tag,
                                      uint64_t message_id, const uint8_t* text, size_t text_len, uint8_t format) {
  // Built once, so the UTF-8 check and the send read the same view; a NULL pointer or a zero
  // length gives an empty view, which passes the check.
  const ByteView content = host_bytes(text, text_len);
  return client_send(
      kwo_registry(), client, node, mls,
      // Text that is not UTF-8 is refused before any handle is looked at.
      [&]() -> Status {
        // Through client_send this text, prefixed with "utf8: ", goes into LastError and the host
        // gets the failed buffer.
        if (auto bad = codec::find_utf8_error(content)) return make_error("utf8: " + bad->text());
        return {};
      },
      [&](clients::KwoClient& c, node::Node& n, node::FrameCipher& cipher, OutBuffer& out) {
        return clients::kwo_send(c, n, cipher, tag, message_id, content, clients::format_from_host(format), out);
      });
}

extern "C" char* kwo_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                   uint8_t format) {
  return client_accept(kwo_registry(), client, [&](clients::KwoClient& c) {
    // The host's format byte is mapped here; the verdict text is handed over as it stands, for the
    // host to give back to qel_string_free.
    return clients::kwo_verdict(c.accept(host_bytes(data, len), epoch, clients::format_from_host(format)));
  });
}
