// The ERR_* codes that members report to each other and to the host, each
// with its class and its retryable and fatal flags. Header-only and constant,
// below both the node (which raises the codes in its error events) and the C
// interface (which describes any code to the host).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quendrel {

using ErrorCode = uint16_t;
using ErrorClass = uint8_t;

// Codes 0x0001 to 0x0014 follow ERR_ directly; the names with VUX, KWO and ZYN start at 0x1001,
// 0x2001 and 0x3001, so the high byte tells the groups apart.
inline constexpr ErrorCode ERR_UNSUPPORTED_VERSION = 0x0001;
inline constexpr ErrorCode ERR_UNKNOWN_GROUP = 0x0002;
inline constexpr ErrorCode ERR_EPOCH_MISMATCH = 0x0003;
inline constexpr ErrorCode ERR_TRANSITION_MISMATCH = 0x0004;
inline constexpr ErrorCode ERR_REPLAY_DETECTED = 0x0005;
inline constexpr ErrorCode ERR_DECRYPT_FAILED = 0x0006;
inline constexpr ErrorCode ERR_COMMIT_INVALID = 0x0007;
inline constexpr ErrorCode ERR_STREAM_POLICY_VIOLATION = 0x0008;
inline constexpr ErrorCode ERR_TRANSITION_IN_PROGRESS = 0x0009;
// The values are hexadecimal: after 0x0009 comes 0x0010, so 0x000A to 0x000F name no code, and
// error_info returns none for them.
inline constexpr ErrorCode ERR_PREPARE_TIMEOUT = 0x0010;
inline constexpr ErrorCode ERR_READY_TIMEOUT = 0x0011;
inline constexpr ErrorCode ERR_EXECUTE_TIMEOUT = 0x0012;
inline constexpr ErrorCode ERR_COORDINATOR_GONE = 0x0013;
inline constexpr ErrorCode ERR_DIGEST_MISMATCH = 0x0014;
inline constexpr ErrorCode ERR_VUX_BAD_SOURCE_ID = 0x1001;
inline constexpr ErrorCode ERR_VUX_DECODE_FAILED = 0x1002;
inline constexpr ErrorCode ERR_VUX_AUTH_FAILED = 0x1003;
inline constexpr ErrorCode ERR_VUX_REPLAY_DETECTED = 0x1004;
inline constexpr ErrorCode ERR_VUX_EPOCH_STALE = 0x1005;
inline constexpr ErrorCode ERR_VUX_KEY_PHASE_UNKNOWN = 0x1006;
// Within each group the low byte counts up from 1 with no gap.
inline constexpr ErrorCode ERR_KWO_BAD_LENGTH = 0x2001;
inline constexpr ErrorCode ERR_KWO_UNSUPPORTED_CONTENT_TYPE = 0x2002;
inline constexpr ErrorCode ERR_KWO_DUPLICATE_MESSAGE = 0x2003;
inline constexpr ErrorCode ERR_KWO_POLICY_REJECTED = 0x2004;
inline constexpr ErrorCode ERR_KWO_ATTACHMENT_INTEGRITY = 0x2005;
inline constexpr ErrorCode ERR_KWO_REQUEST_TIMEOUT = 0x2006;
inline constexpr ErrorCode ERR_ZYN_BAD_SCHEMA = 0x3001;
inline constexpr ErrorCode ERR_ZYN_UNAUTHORIZED = 0x3002;
inline constexpr ErrorCode ERR_ZYN_UNKNOWN_SIGNAL = 0x3003;
inline constexpr ErrorCode ERR_ZYN_DUPLICATE_REQUEST = 0x3004;
inline constexpr ErrorCode ERR_ZYN_STATE_CONFLICT = 0x3005;
inline constexpr ErrorCode ERR_ZYN_PRECONDITION_FAILED = 0x3006;

// The row the host is told about: name spells the constant exactly, error_class is the number the
// table gives it, and retryable and fatal are separate flags, which no row in the table sets
// together.
struct ErrorInfo {
  std::string_view name;
  ErrorCode code;
  ErrorClass error_class;
  bool retryable;
  bool fatal;
};

// Holds 32 rows, one for each constant above, in the same order; the array's size has to match the
// row count, since a missing initializer would leave a value-initialized row with code 0 and an
// empty name that error_info(0) would find. Four rows are fatal (ERR_UNSUPPORTED_VERSION,
// ERR_UNKNOWN_GROUP, ERR_COMMIT_INVALID, ERR_DIGEST_MISMATCH) and nine are retryable.
inline constexpr std::array<ErrorInfo, 32> kErrorTable{{
    {"ERR_UNSUPPORTED_VERSION", ERR_UNSUPPORTED_VERSION, 5, false, true},
    {"ERR_UNKNOWN_GROUP", ERR_UNKNOWN_GROUP, 3, false, true},
    {"ERR_EPOCH_MISMATCH", ERR_EPOCH_MISMATCH, 3, true, false},
    {"ERR_TRANSITION_MISMATCH", ERR_TRANSITION_MISMATCH, 3, true, false},
    {"ERR_REPLAY_DETECTED", ERR_REPLAY_DETECTED, 2, false, false},
    {"ERR_DECRYPT_FAILED", ERR_DECRYPT_FAILED, 2, true, false},
    {"ERR_COMMIT_INVALID", ERR_COMMIT_INVALID, 2, false, true},
    {"ERR_STREAM_POLICY_VIOLATION", ERR_STREAM_POLICY_VIOLATION, 4, false, false},
    {"ERR_TRANSITION_IN_PROGRESS", ERR_TRANSITION_IN_PROGRESS, 3, false, false},
    {"ERR_PREPARE_TIMEOUT", ERR_PREPARE_TIMEOUT, 3, true, false},
    {"ERR_READY_TIMEOUT", ERR_READY_TIMEOUT, 3, true, false},
    {"ERR_EXECUTE_TIMEOUT", ERR_EXECUTE_TIMEOUT, 3, true, false},
    {"ERR_COORDINATOR_GONE", ERR_COORDINATOR_GONE, 3, true, false},
    {"ERR_DIGEST_MISMATCH", ERR_DIGEST_MISMATCH, 3, false, true},
    {"ERR_VUX_BAD_SOURCE_ID", ERR_VUX_BAD_SOURCE_ID, 5, false, false},
    {"ERR_VUX_DECODE_FAILED", ERR_VUX_DECODE_FAILED, 5, false, false},
    {"ERR_VUX_AUTH_FAILED", ERR_VUX_AUTH_FAILED, 2, false, false},
    {"ERR_VUX_REPLAY_DETECTED", ERR_VUX_REPLAY_DETECTED, 2, false, false},
    {"ERR_VUX_EPOCH_STALE", ERR_VUX_EPOCH_STALE, 2, false, false},
    {"ERR_VUX_KEY_PHASE_UNKNOWN", ERR_VUX_KEY_PHASE_UNKNOWN, 2, false, false},
    {"ERR_KWO_BAD_LENGTH", ERR_KWO_BAD_LENGTH, 5, false, false},
    {"ERR_KWO_UNSUPPORTED_CONTENT_TYPE", ERR_KWO_UNSUPPORTED_CONTENT_TYPE, 5, false, false},
    {"ERR_KWO_DUPLICATE_MESSAGE", ERR_KWO_DUPLICATE_MESSAGE, 4, false, false},
    {"ERR_KWO_POLICY_REJECTED", ERR_KWO_POLICY_REJECTED, 4, false, false},
    {"ERR_KWO_ATTACHMENT_INTEGRITY", ERR_KWO_ATTACHMENT_INTEGRITY, 5, false, false},
    {"ERR_KWO_REQUEST_TIMEOUT", ERR_KWO_REQUEST_TIMEOUT, 3, true, false},
    {"ERR_ZYN_BAD_SCHEMA", ERR_ZYN_BAD_SCHEMA, 5, false, false},
    {"ERR_ZYN_UNAUTHORIZED", ERR_ZYN_UNAUTHORIZED, 6, false, false},
    {"ERR_ZYN_UNKNOWN_SIGNAL", ERR_ZYN_UNKNOWN_SIGNAL, 5, false, false},
    {"ERR_ZYN_DUPLICATE_REQUEST", ERR_ZYN_DUPLICATE_REQUEST, 4, false, false},
    {"ERR_ZYN_STATE_CONFLICT", ERR_ZYN_STATE_CONFLICT, 3, true, false},
    {"ERR_ZYN_PRECONDITION_FAILED", ERR_ZYN_PRECONDITION_FAILED, 3, false, false},
}};

// The code's row, or none for a code without one.
constexpr std::optional<ErrorInfo> error_info(ErrorCode code) {
  // A linear scan, usable at compile time because it is constexpr; it returns a copy of the first
  // row whose code matches, and since every code occurs once in the table that row is the only
  // one.
  for (const ErrorInfo& row : kErrorTable)
    if (row.code == code) return row;
  // For example 0x000A, 0x1007 or 0x4001 reaches here and gives none.
  return std::nullopt;
}

}  // namespace quendrel
