// The one road from a client into its node: every payload send (audio,
// signal, text) numbers, seals and frames its encoded record here, so the
// clients differ only in the record they build.
#pragma once

#include <cstdint>

#include "clients/wire/payload_format.h"
#include "common/bytes.h"
#include "common/out_buffer.h"
#include "common/result.h"
#include "node/frame_cipher.h"
#include "node/names.h"
#include "node/node.h"
#include "node/send.h"

namespace quendrel::clients {

// Sends the encoded record on this node's stream of the given type, the
// sent frame written into out. A failure's text is the client's "node: {}"
// around the node's error, ready for LastError. Node and cipher are locked
// by the caller, after the client.
Status send_client_payload(node::Node& node, node::FrameCipher& cipher, uint32_t tag, node::StreamType type,
                           ByteView encoded, PayloadFormat format, OutBuffer& out);

}  // namespace quendrel::clients
