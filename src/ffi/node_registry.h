// The node family's registry, and the MLS handle as the node family sees it.
//
// Calls that take a node and an MLS session (qel_node_on_wire,
// qel_node_send_control, the client sends) name the session by its handle
// from qel_mls_create and reach it only as a node::FrameCipher: an adapter
// built for the call (callers bind `auto&& cipher = frame_cipher_of(m)`).
#pragma once

#include "ffi/mls_registry.h"
#include "ffi/registry.h"
#include "node/node.h"

namespace quendrel::ffi {

Registry<node::Node>& node_registry();
inline CellRef<node::Node> lookup_node(Handle h) { return node_registry().lookup(h); }

using MlsObject = session::MlsSession;
inline Registry<MlsObject>& mls_cipher_registry() { return mls_registry(); }
inline SessionFrameCipher frame_cipher_of(MlsObject& m) { return SessionFrameCipher(m); }

}  // namespace quendrel::ffi
