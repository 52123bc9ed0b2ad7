// qel_node_on_wire on a live node. The first input byte picks how the rest
// reaches the node:
//   even: the bytes are the envelope as it came off the wire;
//   odd:  byte 1 is the stream type (mod 5), bytes 2..5 the sequence number
//         (big-endian), and the rest a plaintext that is sealed under the
//         group's key and framed genuinely, so control requests and payloads
//         of the fuzzer's choosing get past the checks and the seal. The
//         group is one member's, made once: a lone member's session opens
//         what it seals.
// Every call must end in a JSON array that the node's state survives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ffi/mls_registry.h"
#include "node/control_request.h"
#include "node/envelope.h"
#include "node/send.h"
#include "quendrel.h"

namespace {

using namespace quendrel;

constexpr uint64_t kEpoch = 3;

struct Group {
  uint32_t mls = 0;
  uint8_t gid[16] = {};
};

const Group& group() {
  static const Group g = [] {
    Group out;
    out.mls = qel_mls_create(reinterpret_cast<const uint8_t*>("fuzz"), 4);
    if (out.mls == 0 || !qel_mls_group_id(out.mls, out.gid)) std::abort();
    return out;
  }();
  return g;
}

Bytes genuine_frame(const uint8_t* data, size_t size) {
  if (size < 6) return {};
  node::FrameEnvelope e;
  e.v = 1;
  e.gid.assign(group().gid, group().gid + 16);
  e.ep = kEpoch;
  e.st = data[1] % 5;
  e.sid = 700 + e.st;
  // A control request stands only on its own sender's stream.
  if (e.st == 0) {
    auto request = node::decode_control(ByteView(data + 6, size - 6));
    if (request.ok()) e.sid = node::stream_id_of(request->sid, node::StreamType::kControl);
  }
  e.seq = uint32_t{data[2]} << 24 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 | data[5];
  auto session = ffi::lookup_mls_group(group().mls);
  std::lock_guard lock(session.mutex());
  const ByteView plaintext(data + 6, size - 6);
  auto sealed = ffi::SessionFrameCipher(session.object()).seal(e.st, e.seq, plaintext);
  // A stream type with no key still reaches the node, to be refused there.
  e.pl = sealed.ok() ? std::move(sealed).value() : to_bytes(plaintext);
  e.psz = static_cast<uint32_t>(e.pl.size());
  return node::encode_frame(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t mls = group().mls;
  const uint32_t node = qel_node_create(7, group().gid);
  qel_node_bootstrap_creator(node, kEpoch);
  if (size > 0 && (data[0] & 1) != 0) {
    const Bytes frame = genuine_frame(data, size);
    qel_string_free(qel_node_on_wire(node, mls, frame.data(), frame.size()));
    // The same frame again is refused (a replay, or an epoch the first one
    // moved past), never taken twice.
    char* again = qel_node_on_wire(node, mls, frame.data(), frame.size());
    if (std::strstr(again, "payload_received") != nullptr || std::strstr(again, "\"kind\":\"control\"") != nullptr)
      std::abort();
    qel_string_free(again);
    // Nor is a control frame under another envelope stream id.
    if (!frame.empty() && data[1] % 5 == 0) {
      auto e = node::decode_frame(frame);
      if (!e.ok()) std::abort();
      e->sid += 1;
      const Bytes moved = node::encode_frame(e.value());
      char* elsewhere = qel_node_on_wire(node, mls, moved.data(), moved.size());
      if (std::strstr(elsewhere, "\"kind\":\"control\"") != nullptr) std::abort();
      qel_string_free(elsewhere);
    }
  } else {
    const uint8_t* wire = size > 0 ? data + 1 : data;
    char* json = qel_node_on_wire(node, mls, wire, size > 0 ? size - 1 : 0);
    if (json == nullptr || json[0] != '[' || json[std::strlen(json) - 1] != ']') std::abort();
    qel_string_free(json);
  }
  if (qel_node_state(node) < 0 || qel_node_state(node) > 5) std::abort();
  // The node goes on sending after whatever it took (or is refused with a
  // text, never a crash).
  ByteBuffer sent = qel_node_send_control(node, mls, 0, 9, 0, 0, nullptr, 0);
  if (sent.data == nullptr) {
    char* why = qel_last_error();
    if (why[0] == '\0') std::abort();
    qel_string_free(why);
  }
  qel_buffer_free(sent);
  qel_node_destroy(node);
  return 0;
}
