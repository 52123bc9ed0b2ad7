// The node family's registry, and the MLS handle as the node family sees it.
//
// Calls that take a node and an MLS session (qel_node_on_wire,
// qel_node_send_control, the client sends) reach the session only as a
// node::FrameCipher, through mls_cipher_registry() and frame_cipher_of().
// Until MLS sessions are registered by qel_mls_create, an MLS handle names a
// FrameCipher entered with register_frame_cipher. Switching to the session
// registry is this header alone (callers bind `auto&& cipher =
// frame_cipher_of(m)`, so an adapter returned by value works):
//
//   using MlsObject = session::MlsSession;
//   inline Registry<MlsObject>& mls_cipher_registry() { return mls_registry(); }
//   inline SessionFrameCipher frame_cipher_of(MlsObject& m) { return SessionFrameCipher(m); }
//
// together with moving the tests that register frame ciphers to sessions.
#pragma once

#include <memory>

#include "ffi/registry.h"
#include "node/frame_cipher.h"
#include "node/node.h"

namespace quendrel::ffi {

Registry<node::Node>& node_registry();
inline CellRef<node::Node> lookup_node(Handle h) { return node_registry().lookup(h); }

using MlsObject = std::unique_ptr<node::FrameCipher>;
Registry<MlsObject>& mls_cipher_registry();
inline node::FrameCipher& frame_cipher_of(MlsObject& m) { return *m; }

// Registers a frame cipher under a new MLS handle (LockRank::kMls).
Handle register_frame_cipher(std::unique_ptr<node::FrameCipher> cipher);

}  // namespace quendrel::ffi
