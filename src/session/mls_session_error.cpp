/*
 * Builds the text a host sees for a session error: a message step "export: x" becomes "mls:
 * export: x", and aead() becomes "aead: authentication failed".
 */
#include "session/mls_session_error.h"

namespace quendrel::session {

std::string fmt_mls_session_error(const MlsSessionError& e) {
  switch (e.kind) {
    case MlsSessionError::Kind::kMessage: {
      std::string out(kMlsWord);
      out += ": ";
      out += e.text;
      return out;
    }
    case MlsSessionError::Kind::kAead:
      return "aead: " + e.text;
    case MlsSessionError::Kind::kTransitionInProgress:
      return std::string(kTransitionInProgressText);
  }
  // Every case returns, so only a kind value outside the three enumerators gets here.
  fatal("unknown MLS session error kind");
}

}  // namespace quendrel::session
