/*
 * Builds the JSON verdict for each client's accept outcome. A failed outcome becomes error_verdict
 * with the error's message as reason. A success fills its shape's keys in order and leaves reason
 * null.
 */
#include "clients/verdicts.h"

#include "clients/verdict_json.h"
#include "codec/utf8.h"

namespace quendrel::clients {

namespace {

// Each value array below must list its values in the same order as these keys.
constexpr VerdictShape<5> kVuxShape{{"status", "source", "seq", "bytes", "reason"}};
constexpr VerdictShape<7> kZynShape{
    {"status", "signal", "signal_code", "sender", "role_claim", "request_id", "reason"}};
constexpr VerdictShape<5> kKwoShape{{"status", "sender", "message_id", "text", "reason"}};

constexpr VerdictValue kNull{};

// Views the bytes without copying. The view lives only as long as the message inside the outcome.
std::string_view bytes_as_text(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

CText vux_verdict(const Result<VuxAccepted>& outcome) {
  if (!outcome.ok()) return error_verdict(kVuxShape, outcome.error().message);
  const VuxPayloadHead& p = outcome->payload;
  return write_verdict(kVuxShape, {std::string_view(outcome->status == Arrival::kNew ? "new" : "late"),
                                   uint64_t{p.media_source_id}, uint64_t{p.rtp_sequence},
                                   uint64_t{p.opus_frame_size}, kNull});
}

CText zyn_verdict(const Result<ZynAccepted>& outcome) {
  if (!outcome.ok()) return error_verdict(kZynShape, outcome.error().message);
  const ZynAccepted& a = *outcome;
  // A duplicate signal reports only its request id. The signal, code, sender and role keys stay
  // null.
  if (a.status == ZynAccepted::Status::kDuplicate) {
    return write_verdict(kZynShape,
                         {std::string_view("duplicate"), kNull, kNull, kNull, kNull, uint64_t{a.request_id}, kNull});
  }
  // signal_code is the numeric code; for example, kMute is written as 200.
  return write_verdict(kZynShape, {std::string_view("new"), signal_type_name(a.type),
                                   uint64_t{static_cast<uint32_t>(a.type)}, uint64_t{a.sender_id},
                                   uint64_t{a.role_claim}, uint64_t{a.request_id}, kNull});
}

CText kwo_verdict(const Result<KwoAccepted>& outcome) {
  if (!outcome.ok()) return error_verdict(kKwoShape, outcome.error().message);
  const KwoMessage& m = outcome->message;
  // Content that is not valid UTF-8, whether new or duplicate, is reported as "<binary>" instead
  // of its bytes, so the JSON string always holds text.
  const std::string_view text =
      codec::find_utf8_error(m.content) ? std::string_view("<binary>") : bytes_as_text(m.content);
  return write_verdict(kKwoShape,
                       {std::string_view(outcome->status == KwoAccepted::Status::kNew ? "new" : "duplicate"),
                        uint64_t{m.sender_id}, uint64_t{m.message_id}, text, kNull});
}

}  // namespace quendrel::clients
