// The vux_client_* exports: the audio client's create, destroy, reset, send
// and accept.
#include "clients/host_format.h"
#include "clients/verdicts.h"
#include "ffi/client_exports.h"
#include "ffi/client_registries.h"
#include "quendrel.h"

namespace quendrel::ffi {

// Made on first use and never deleted, so the registry is never destroyed, even at process exit.
Registry<clients::VuxClient>& vux_registry() {
  static auto* r = new Registry<clients::VuxClient>(LockRank::kClient);
  return *r;
}

}  // namespace quendrel::ffi

using namespace quendrel;
using namespace quendrel::ffi;

// Registers a default-built client; the handle returned is what the other vux exports take.
extern "C" uint32_t vux_client_create(void) {
  return export_guard([] { return vux_registry().emplace(); });
}

extern "C" void vux_client_destroy(uint32_t client) {
  export_guard([&] { vux_registry().remove(client); });
}

extern "C" void vux_client_reset(uint32_t client) {
  // Unlike the signalling client, the audio client is reset whole, not just its window.
  client_reset(vux_registry(), client, [](clients::VuxClient& c) { c.reset(); });
}

extern "C" ByteBuffer vux_client_send(uint32_t client, uint32_t node, uint32_t mls, uint32_t tag,
                                      uint32_t media_source_id, uint64_t rtp_timestamp, const uint8_t* opus,
                                      size_t opus_len, uint8_t format) {
  // The check lambda passes at once: unlike the signalling send, the audio send has no code to vet
  // before the handles are taken.
  return client_send(
      vux_registry(), client, node, mls, [] { return Status{}; },
      [&](clients::VuxClient& c, node::Node& n, node::FrameCipher& cipher, OutBuffer& out) {
        // The host's format byte is mapped by format_from_host; media source id and RTP timestamp
        // are passed to vux_send as given.
        return clients::vux_send(c, n, cipher, tag, media_source_id, rtp_timestamp, host_bytes(opus, opus_len),
                                 clients::format_from_host(format), out);
      });
}

extern "C" char* vux_client_accept(uint32_t client, uint64_t expected_key_phase, const uint8_t* data, size_t len,
                                   uint8_t format) {
  return client_accept(vux_registry(), client, [&](clients::VuxClient& c) {
    // The key phase the host expects goes to accept with the bytes, and vux_verdict turns the
    // outcome into the result.
    return clients::vux_verdict(c.accept(host_bytes(data, len), expected_key_phase, clients::format_from_host(format)));
  });
}
