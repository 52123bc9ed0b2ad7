// The failure of a group session operation, and the text the host sees.
//
// Session operations return Result values whose Error already holds the
// display text, so every caller (the C exports, the node's "mls: {}", media
// encryption's "MLS export failed: {}") shows it as it stands. The variants
// stay visible here for the code that makes them.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quendrel::session {

// The word that names this layer in front of every step failure.
inline constexpr std::string_view kMlsWord = "mls";
// The one text of every seal or open failure; the causes are not told apart
// so a forger learns nothing from which check refused the frame.
inline constexpr std::string_view kAeadText = "authentication failed";
inline constexpr std::string_view kTransitionInProgressText =
    "transition in progress: pending staged commit exists";

struct MlsSessionError {
  enum class Kind { kMessage, kAead, kTransitionInProgress };
  Kind kind = Kind::kMessage;
  // The failing step's text for kMessage; the fixed text for kAead.
  std::string text;

  static MlsSessionError message(std::string text) { return {Kind::kMessage, std::move(text)}; }
  static MlsSessionError aead() { return {Kind::kAead, std::string(kAeadText)}; }
  static MlsSessionError transition_in_progress() { return {Kind::kTransitionInProgress, {}}; }
};

std::string fmt_mls_session_error(const MlsSessionError& e);

// The error as a Result carries it: its display text.
inline Error fail(const MlsSessionError& e) { return Error{fmt_mls_session_error(e)}; }

// A step failure: `step` ("export: ") in front of the lower layer's text.
inline MlsSessionError step_error(std::string_view step, const Error& inner) {
  std::string t(step);
  t += inner.message;
  return MlsSessionError::message(std::move(t));
}

}  // namespace quendrel::session
