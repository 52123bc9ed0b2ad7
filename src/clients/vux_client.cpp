/*
 * Holds the audio client's key-phase state. Both next_payload and accept call rotate_key_phase
 * first, so whichever side meets a new phase retires the current replay window and restarts every
 * source's send counter. Retired windows stay in retired_ until their deadline. window_for picks
 * the window that judges a payload's phase, and that window then classifies the payload's source
 * and sequence.
 */
#include "clients/vux_client.h"

#include <algorithm>

#include "clients/payload_send.h"

namespace quendrel::clients {

void VuxClient::rotate_key_phase(uint64_t p) {
  // Every send and accept passes here; while nothing is retired and the
  // phase stays, there is nothing to time.
  if (retired_.empty() && phase_ == p) return;
  const MonoInstant now = clock_->now();
  // Expired windows are pruned whenever this point is reached, even when the phase stays the same.
  std::erase_if(retired_, [&](const RetiredWindow& r) { return r.deadline <= now; });
  if (phase_ == p) return;
  // Nothing is retired when phase_ is unset or the window is empty. For example, leaving phase 3
  // at time t keeps its filled window until t + 10 s.
  if (phase_ && !window_.empty()) {
    retired_.push_back(RetiredWindow{std::move(window_), *phase_, now + kKeyPhaseGrace});
  }
  window_ = ReplayWindow();
  // Send counters restart with each phase, so the first frame of every source in the new phase is
  // numbered 1.
  send_seq_.clear();
  phase_ = p;
}

void VuxClient::reset() {
  phase_.reset();
  retired_.clear();
  send_seq_.clear();
  window_ = ReplayWindow();
}

VuxPayload VuxClient::next_payload(uint64_t epoch, uint32_t media_source_id, uint64_t rtp_timestamp,
                                   Bytes opus_frame) {
  rotate_key_phase(epoch);
  // 16-bit counter: after 65535 comes 0, then 1.
  uint16_t& seq = send_seq_[media_source_id];
  // A source not yet in the map starts at 0, so its first frame gets 1.
  seq = static_cast<uint16_t>(seq + 1);
  VuxPayload p;
  p.media_source_id = media_source_id;
  p.rtp_sequence = seq;
  p.rtp_timestamp = rtp_timestamp;
  // Narrowed to 32 bits as on the wire, so epoch 2^32 + 5 goes out as 5.
  p.key_phase = static_cast<uint32_t>(epoch);
  p.opus_frame = std::move(opus_frame);
  return p;
}

ReplayWindow* VuxClient::window_for(uint32_t kp, uint64_t expected_key_phase) {
  // Compared in 32 bits, so kp 5 matches an expected phase of 2^32 + 5.
  if (kp == static_cast<uint32_t>(expected_key_phase)) return &window_;
  // A second reading: a window whose deadline passed since the rotation's
  // reading no longer judges anything.
  const MonoInstant now = clock_->now();
  for (RetiredWindow& r : retired_) {
    if (r.phase == uint64_t{kp} && r.deadline > now) return &r.window;
  }
  return nullptr;
}

Result<VuxAccepted> VuxClient::accept(ByteView data, uint64_t expected_key_phase, PayloadFormat format) {
  rotate_key_phase(expected_key_phase);
  Result<VuxPayloadHead> decoded = decode_vux_payload_head(data, format);
  if (!decoded.ok()) return std::move(decoded).error().wrap("decode: ");
  VuxAccepted out{Arrival::kNew, std::move(decoded).value()};
  ReplayWindow* w = window_for(out.payload.key_phase, expected_key_phase);
  if (w == nullptr) {
    return make_error("epoch stale: kp=" + std::to_string(out.payload.key_phase) +
                      ", expected=" + std::to_string(static_cast<uint32_t>(expected_key_phase)));
  }
  out.status = w->classify(out.payload.media_source_id, out.payload.rtp_sequence);
  // Every other arrival status is returned as a success for the caller to report.
  if (out.status == Arrival::kOverLimit) {
    return make_error("too many media sources (limit " + std::to_string(kMaxMediaSources) + ")");
  }
  return out;
}

Status vux_send(VuxClient& client, node::Node& node, node::FrameCipher& cipher, uint32_t tag,
                uint32_t media_source_id, uint64_t rtp_timestamp, ByteView opus_frame, PayloadFormat format,
                OutBuffer& out) {
  // The record's numbers, and the host's frame encoded as it stands.
  const VuxPayload numbers = client.next_payload(node.epoch(), media_source_id, rtp_timestamp, {});
  // The empty frame given to next_payload is never read; the host's frame is encoded in its place
  // without being copied.
  return send_client_payload(node, cipher, tag, node::StreamType::kAudio,
                             encode_outgoing_vux_payload(numbers, opus_frame, format), format, out);
}

}  // namespace quendrel::clients
