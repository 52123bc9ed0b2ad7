// Receiving: a frame from another member is checked in a fixed order,
// opened, and reported as a payload or applied as a control request. Every
// outcome is an event on the node's queue; nothing here returns a failure.
#pragma once

#include "common/bytes.h"
#include "node/frame_cipher.h"
#include "node/node.h"

namespace quendrel::node {

// One received envelope (without the 4-byte tag). Frames are received in
// every state, FAILED included. Both node and cipher must be locked.
void on_wire(Node& node, FrameCipher& cipher, ByteView data);

// One opened control payload: the transition protocol, the resync end and
// coordinator claims.
void on_control(Node& node, ByteView payload);

}  // namespace quendrel::node
