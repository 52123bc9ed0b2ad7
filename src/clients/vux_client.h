// The audio client: numbers each media source's frames per key phase and
// stamps them with the key phase (the node's epoch) on send; on accept,
// judges each payload against the replay window of its key phase, keeping
// the window of a replaced phase alive for KEY_PHASE_GRACE.
//
// Sends and accepts share one key-phase state: whichever brings another
// phase retires the current window and restarts the send numbering.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "clients/monotonic_clock.h"
#include "clients/replay_window.h"
#include "clients/wire/vux_payload.h"
#include "common/bytes.h"
#include "common/result.h"
#include "node/frame_cipher.h"
#include "node/node.h"
#include "node/send.h"

namespace quendrel::clients {

inline constexpr std::chrono::seconds kKeyPhaseGrace{10};

// The window of a replaced key phase, still updated by accepted payloads of
// that phase until its deadline.
struct RetiredWindow {
  ReplayWindow window;
  uint64_t phase = 0;
  MonoInstant deadline;
};

struct VuxAccepted {
  Arrival status = Arrival::kNew;
  VuxPayloadHead payload;
};

class VuxClient {
 public:
  // The clock must outlive the client.
  explicit VuxClient(const MonotonicClock& clock = steady_monotonic_clock()) : clock_(&clock) {}

  void set_clock(const MonotonicClock& clock) { clock_ = &clock; }

  // Drops retired windows whose deadline has come, then moves to phase p:
  // a non-empty current window of another phase is retired, and the send
  // numbering and current window start afresh.
  void rotate_key_phase(uint64_t p);

  // Back to the state at creation.
  void reset();

  // The send side before the node: rotates to the node's epoch, draws the
  // source's next 16-bit sequence number and builds the record.
  VuxPayload next_payload(uint64_t epoch, uint32_t media_source_id, uint64_t rtp_timestamp, Bytes opus_frame);

  // Judges one received payload; the client moves to expected_key_phase
  // before the bytes are looked at. Failures: "decode: {}",
  // "epoch stale: kp={}, expected={}", or "too many media sources (limit
  // 65536)" for a new source that its window has no room for.
  Result<VuxAccepted> accept(ByteView data, uint64_t expected_key_phase, PayloadFormat format);

  std::optional<uint64_t> phase() const { return phase_; }
  const std::vector<RetiredWindow>& retired() const { return retired_; }
  const ReplayWindow& window() const { return window_; }

 private:
  // The live window that judges a payload of key phase kp, or none.
  ReplayWindow* window_for(uint32_t kp, uint64_t expected_key_phase);

  const MonotonicClock* clock_;
  std::optional<uint64_t> phase_;
  std::vector<RetiredWindow> retired_;  // oldest first
  std::unordered_map<uint32_t, uint16_t> send_seq_;
  ReplayWindow window_;
};

// vux_client_send's work with client, node and cipher locked: the record of
// next_payload, encoded in the format and sent on the node's audio stream
// into out. The rotation and the sequence number stand even when the node
// refuses.
Status vux_send(VuxClient& client, node::Node& node, node::FrameCipher& cipher, uint32_t tag,
                uint32_t media_source_id, uint64_t rtp_timestamp, ByteView opus_frame, PayloadFormat format,
                OutBuffer& out);

}  // namespace quendrel::clients
