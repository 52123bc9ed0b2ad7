// The zyn_client_* exports: the signalling client's create, destroy, reset,
// sends and accept.
#include "clients/host_format.h"
#include "clients/verdicts.h"
#include "ffi/client_exports.h"
#include "ffi/client_registries.h"
#include "quendrel.h"

namespace quendrel::ffi {

// Built once and never deleted, like the audio client's registry.
Registry<clients::ZynClient>& zyn_registry() {
  static auto* r = new Registry<clients::ZynClient>(LockRank::kClient);
  return *r;
}

namespace {

// Both sends: the code is checked before any handle.
ByteBuffer send_signal(uint32_t client, uint32_t node, uint32_t mls, uint32_t tag, uint32_t signal_type,
                       uint32_t role_claim, uint32_t request_id, ByteView args, uint8_t format) {
  // signal_type_of gives no value for a code it does not know; the work lambda dereferences type,
  // relying on the check lambda having refused that case first.
  const std::optional<clients::SignalType> type = clients::signal_type_of(signal_type);
  return client_send(
      zyn_registry(), client, node, mls,
      [&]() -> Status {
        // The refused code is named in the error: a code 40 that signal_type_of rejects reads "bad
        // signal 40".
        if (!type) return make_error("bad signal " + std::to_string(signal_type));
        return {};
      },
      [&](clients::ZynClient& c, node::Node& n, node::FrameCipher& cipher, OutBuffer& out) {
        // Role claim and request id are passed as given; args is an empty view for the plain send.
        return clients::zyn_send(c, n, cipher, tag, *type, role_claim, request_id, args,
                                 clients::format_from_host(format), out);
      });
}

}  // namespace

}  // namespace quendrel::ffi

using namespace quendrel;
using namespace quendrel::ffi;

extern "C" uint32_t zyn_client_create(void) {
  // Registers a default-built client and returns its handle.
  return export_guard([] { return zyn_registry().emplace(); });
}

extern "C" void zyn_client_destroy(uint32_t client) {
  export_guard([&] { zyn_registry().remove(client); });
}

extern "C" void zyn_client_reset(uint32_t client) {
  // Only the client's window is reset, not the whole client as vux_client_reset does.
  client_reset(zyn_registry(), client, [](clients::ZynClient& c) { c.window().reset(); });
}

extern "C" ByteBuffer zyn_client_send(uint32_t client, uint32_t node, uint32_t mls, uint32_t tag,
                                      uint32_t signal_type, uint32_t role_claim, uint32_t request_id,
                                      uint8_t format) {
  // The plain send is the args send with an empty view, so both share one path and one signal
  // check.
  return send_signal(client, node, mls, tag, signal_type, role_claim, request_id, ByteView(), format);
}

extern "C" ByteBuffer zyn_client_send_with_args(uint32_t client, uint32_t node, uint32_t mls, uint32_t tag,
                                                uint32_t signal_type, uint32_t role_claim, uint32_t request_id,
                                                const uint8_t* args, size_t args_len, uint8_t format) {
  return send_signal(client, node, mls, tag, signal_type, role_claim, request_id, host_bytes(args, args_len),
                     format);
}

extern "C" char* zyn_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                   uint8_t format) {
  return client_accept(zyn_registry(), client, [&](clients::ZynClient& c) {
    // The epoch the host expects goes to accept with the bytes, and zyn_verdict turns the outcome
    // into the result.
    return clients::zyn_verdict(c.accept(host_bytes(data, len), epoch, clients::format_from_host(format)));
  });
}
