// The frame the three payload clients' exports share, so a send, an accept
// or a reset reads the same in every family:
//
//   client_send   client, node and MLS session looked up in that order and
//                 locked in that order; "bad handle" for any unknown one; a
//                 failure's text (already "node: {}") goes into LastError.
//   client_accept LastError emptied and never set; an unknown client gives
//                 the fixed "bad client" verdict; the work returns the JSON.
//   client_reset  LastError untouched; an unknown client is ignored.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "clients/verdict_json.h"
#include "ffi/export_frame.h"
#include "ffi/mls_registry.h"
#include "ffi/node_registry.h"
#include "node/send.h"

namespace quendrel::ffi {

inline constexpr std::string_view kBadClientHandle = "bad handle";

// checks() -> Status runs before any lookup; send(client, node, cipher, out)
// -> Status writes the sent frame into out, the buffer the host receives.
template <class Client, class Checks, class Send>
ByteBuffer client_send(Registry<Client>& registry, Handle client, Handle node, Handle mls, Checks&& checks,
                       Send&& send) noexcept {
  return export_call<ByteBuffer>(
      Frame{ErrorUse::kReport, kBadClientHandle}, std::forward<Checks>(checks),
      handles(arg(registry, client), arg(node_registry(), node), arg(mls_registry(), mls)),
      [&](Client& c, node::Node& n, session::MlsSession& m) -> Result<ByteBuffer> {
        // The node reaches the session only through its frame cipher view.
        SessionFrameCipher cipher(m);
        HostBuffer frame;
        QTRY(send(c, n, cipher, frame));
        return frame.release();
      });
}

// judge(client) -> CText, the verdict, handed to the host as it stands.
template <class Client, class Judge>
char* client_accept(Registry<Client>& registry, Handle client, Judge&& judge) noexcept {
  return export_guard([&]() -> char* {
    clear_last_error();
    CellRef<Client> c = registry.lookup(client);
    if (!c) return to_c_string(clients::kBadClientVerdict);
    CText verdict;
    {
      std::lock_guard lock(c.mutex());
      verdict = judge(c.object());
    }
    return verdict.release();
  });
}

template <class Client, class Reset>
void client_reset(Registry<Client>& registry, Handle client, Reset&& reset) noexcept {
  export_guard([&] {
    CellRef<Client> c = registry.lookup(client);
    if (!c) return;
    std::lock_guard lock(c.mutex());
    reset(c.object());
  });
}

}  // namespace quendrel::ffi
