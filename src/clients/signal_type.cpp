/*
 * Converts raw signal codes to SignalType and SignalType values to the names verdicts report.
 */
#include "clients/signal_type.h"

namespace quendrel::clients {

std::optional<SignalType> signal_type_of(uint32_t code) {
  // The enum's underlying type is uint32_t, so any code can be cast. Only the eight listed values
  // come back; for example, 103 falls through to none.
  switch (static_cast<SignalType>(code)) {
    case SignalType::kJoin:
    case SignalType::kLeave:
    case SignalType::kRoleChange:
    case SignalType::kMute:
    case SignalType::kUnmute:
    case SignalType::kStreamStart:
    case SignalType::kStreamStop:
    case SignalType::kCodecUpdate:
      return static_cast<SignalType>(code);
  }
  return std::nullopt;
}

std::string_view signal_type_name(SignalType t) {
  switch (t) {
    case SignalType::kJoin: return "JOIN";
    case SignalType::kLeave: return "LEAVE";
    case SignalType::kRoleChange: return "ROLE_CHANGE";
    case SignalType::kMute: return "MUTE";
    case SignalType::kUnmute: return "UNMUTE";
    case SignalType::kStreamStart: return "STREAM_START";
    case SignalType::kStreamStop: return "STREAM_STOP";
    case SignalType::kCodecUpdate: return "CODEC_UPDATE";
  }
  // Reached only for a value outside the eight enumerators.
  return "";
}

}  // namespace quendrel::clients
