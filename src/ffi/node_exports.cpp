// The qel_node_* exports: create, read, set and bootstrap nodes, send control
// requests, receive frames and hand out the node's events as JSON.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "ffi/export_frame.h"
#include "ffi/node_registry.h"
#include "node/events_json.h"
#include "node/receive.h"
#include "node/send.h"
#include "quendrel.h"

namespace quendrel::ffi {

Registry<node::Node>& node_registry() {
  static auto* r = new Registry<node::Node>(LockRank::kNode);
  return *r;
}

namespace {

constexpr std::string_view kBadNodeOrMls = "bad node/mls handle";

// The frame of the exports that leave LastError alone and take one node:
// look it up, lock it for the call, or give the failure value.
template <class Out, class Fn>
Out with_node(Handle h, Out failure, Fn&& fn) noexcept {
  return export_guard([&]() -> Out {
    CellRef<node::Node> ref = lookup_node(h);
    if (!ref) return failure;
    std::lock_guard lock(ref.mutex());
    return fn(ref.object());
  });
}

// Hands the node's whole queue to the host, written straight into the C
// string it receives; called with the node locked so every event lands in
// exactly one text. The taken events go before the text is handed out.
char* drain_as_c_string(node::Node& n) {
  CText json = node::events_to_json(n.events());
  n.clear_events();
  return json.release();
}

}  // namespace

}  // namespace quendrel::ffi

using namespace quendrel;
using namespace quendrel::ffi;

extern "C" uint32_t qel_node_create(uint32_t node_id, const uint8_t* group_id16) {
  return export_call<Handle>(
      Frame{ErrorUse::kSilent},
      [&]() -> Status {
        // Nothing to copy the group id from; 0 is the only failure a
        // create function has.
        if (group_id16 == nullptr) return make_error("group id is NULL");
        return {};
      },
      no_handles(), [&]() -> Handle {
        node::GroupId gid;
        std::copy_n(group_id16, gid.size(), gid.begin());
        return node_registry().emplace(node_id, gid);
      });
}

extern "C" void qel_node_destroy(uint32_t node) {
  export_guard([&] { node_registry().remove(node); });
}

extern "C" int32_t qel_node_state(uint32_t node) {
  return with_node(node, int32_t{-1}, [](node::Node& n) { return static_cast<int32_t>(n.state()); });
}

extern "C" uint64_t qel_node_epoch(uint32_t node) {
  return with_node(node, uint64_t{0}, [](node::Node& n) { return n.epoch(); });
}

extern "C" uint32_t qel_node_last_transition_id(uint32_t node) {
  return with_node(node, uint32_t{0}, [](node::Node& n) { return n.last_transition_id(); });
}

extern "C" bool qel_node_set_epoch(uint32_t node, uint64_t epoch) {
  return with_node(node, false, [&](node::Node& n) {
    n.set_epoch(epoch);
    return true;
  });
}

extern "C" bool qel_node_apply_transition(uint32_t node, uint32_t tid) {
  return with_node(node, false, [&](node::Node& n) {
    n.apply_transition(tid);
    return true;
  });
}

extern "C" bool qel_node_bootstrap_creator(uint32_t node, uint64_t epoch) {
  return with_node(node, false, [&](node::Node& n) {
    n.bootstrap_creator(epoch);
    return true;
  });
}

extern "C" bool qel_node_bootstrap_joiner(uint32_t node, uint64_t epoch, uint32_t tid) {
  return with_node(node, false, [&](node::Node& n) {
    n.bootstrap_joiner(epoch, tid);
    return true;
  });
}

extern "C" ByteBuffer qel_node_send_control(uint32_t node, uint32_t mls, uint32_t tag, uint16_t opcode, uint32_t tid,
                                            uint32_t request_id, const uint8_t* args, size_t args_len) {
  return export_call<ByteBuffer>(
      Frame{ErrorUse::kReport, kBadNodeOrMls},
      [&]() -> Status {
        if (!node::is_known_opcode(opcode)) {
          char text[24];
          std::snprintf(text, sizeof text, "bad opcode 0x%04X", static_cast<unsigned>(opcode));
          return make_error(text);
        }
        return {};
      },
      handles(arg(node_registry(), node), arg(mls_cipher_registry(), mls)),
      [&](node::Node& n, MlsObject& m) -> Result<ByteBuffer> {
        // A NULL args pointer is taken as no args, so the request stays
        // decodable ("alen" 0) instead of reading from nowhere.
        ByteView a = (args != nullptr && args_len != 0) ? ByteView(args, args_len) : ByteView();
        // The node's view of the MLS object, whichever object the MLS
        // registry holds (a reference, or an adapter living for this call).
        auto&& cipher = frame_cipher_of(m);
        HostBuffer frame;
        QTRY(node::send_control(n, cipher, tag, static_cast<node::ControlOpcode>(opcode), tid, request_id, a, frame));
        return frame.release();
      });
}

extern "C" char* qel_node_on_wire(uint32_t node, uint32_t mls, const uint8_t* data, size_t len) {
  return export_guard([&]() -> char* {
    clear_last_error();
    CellRef<node::Node> n = lookup_node(node);
    CellRef<MlsObject> m = mls_cipher_registry().lookup(mls);
    if (!n || !m) {
      // The node's queue stays for a later call.
      set_last_error_text(kBadNodeOrMls);
      return to_c_string(std::string_view("[]"));
    }
    // Node, then MLS session; released in the reverse order.
    std::lock_guard node_lock(n.mutex());
    std::lock_guard mls_lock(m.mutex());
    const ByteView input = data != nullptr ? ByteView(data, len) : ByteView();
    auto&& cipher = frame_cipher_of(m.object());
    node::on_wire(n.object(), cipher, input);
    return drain_as_c_string(n.object());
  });
}

extern "C" char* qel_node_drain_events(uint32_t node) {
  return export_guard([&]() -> char* {
    CellRef<node::Node> n = lookup_node(node);
    if (!n) return to_c_string(std::string_view("[]"));
    std::lock_guard lock(n.mutex());
    return drain_as_c_string(n.object());
  });
}
