// qel_frame_encode_v: an envelope from raw fields, with no node and no seal,
// so a host or a test can put any envelope in front of a receiving node.
#include "ffi/export_frame.h"
#include "node/envelope.h"
#include "quendrel.h"

using namespace quendrel;
using namespace quendrel::ffi;

extern "C" ByteBuffer qel_frame_encode_v(uint8_t version, const uint8_t* group_id16, uint64_t epoch, uint32_t tid,
                                         uint8_t stream_type, uint32_t stream_id, uint16_t flags, uint32_t seq,
                                         const uint8_t* payload, size_t payload_len) {
  return export_call<ByteBuffer>(
      Frame{ErrorUse::kSilent},
      [&]() -> Status {
        // The group id is read unconditionally; without one there is nothing
        // sound to copy.
        if (group_id16 == nullptr) return make_error("group id is NULL");
        return {};
      },
      no_handles(), [&]() -> Bytes {
        node::FrameEnvelope e;
        e.v = version;
        e.gid.assign(group_id16, group_id16 + 16);
        e.ep = epoch;
        e.tid = tid;
        e.st = stream_type;
        e.sid = stream_id;
        e.fl = flags;
        e.seq = seq;
        if (payload != nullptr && payload_len != 0) {
          e.pl.assign(payload, payload + payload_len);
          e.psz = static_cast<uint32_t>(payload_len);  // the low 32 bits, as stated
        }
        return node::encode_frame(e);
      });
}
