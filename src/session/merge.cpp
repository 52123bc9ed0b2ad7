// Moving the group to its next epoch, or abandoning what waits. A received
// commit always goes first: merging it discards the member's own pending one.
#include "session/mls_session.h"

namespace quendrel::session {

Status MlsSession::merge_staged() {
  // Whatever merges below moves the epoch; a failed merge leaves it, and the
  // keys are derived again on the next frame either way.
  frame_keys_.wipe();
  std::optional<mls::StagedCommit> held = std::exchange(pending_received_commit_, std::nullopt);
  if (held) {
    Status merged = group_.merge_staged_commit(std::move(*held));
    if (!merged.ok()) return fail(step_error("merge_staged: ", merged.error()));
  }
  if (group_.status() == mls::GroupStatus::kPendingCommit) {
    // A failed own merge leaves the group Operational at its old epoch; the
    // host is told, since its commit and Welcome now lead nowhere.
    Status merged = group_.merge_pending_commit();
    if (!merged.ok()) {
      group_.clear_pending_commit();
      return fail(step_error("merge_staged: ", merged.error()));
    }
  }
  return {};
}

Status MlsSession::clear_pending_commit() {
  frame_keys_.wipe();
  pending_received_commit_.reset();
  // The group writes its state record itself; the in-memory store refuses
  // no write, so there is no failure to report.
  if (group_.status() == mls::GroupStatus::kPendingCommit) group_.clear_pending_commit();
  return {};
}

}  // namespace quendrel::session
