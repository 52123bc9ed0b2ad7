// The eight signal codes that the signalling client sends and accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quendrel::clients {

enum class SignalType : uint32_t {
  kJoin = 100,
  kLeave = 101,
  kRoleChange = 102,
  kMute = 200,
  kUnmute = 201,
  kStreamStart = 300,
  kStreamStop = 301,
  kCodecUpdate = 400,
};

// The code as a SignalType, or none when it is not one of the eight.
std::optional<SignalType> signal_type_of(uint32_t code);

// "JOIN", "ROLE_CHANGE", ... as verdicts report them.
std::string_view signal_type_name(SignalType t);

}  // namespace quendrel::clients
