// Adding and removing members: the commit (and Welcome) are made here and
// wait as the group's own pending commit until merged or cleared.
#include <string>

#include "session/mls_session.h"

namespace quendrel::session {

Result<AddResult> MlsSession::add_members(const std::vector<mls::KeyPackage>& key_packages) {
  auto out = group_.add_members(key_packages);
  if (!out.ok()) return fail(step_error("add_members: ", out.error()));
  // The group frames and encodes its own messages; a Welcome is missing only
  // if the add produced no new member, which the group refuses beforehand.
  if (!out->welcome) return fail(MlsSessionError::message("welcome serialize: no Welcome was produced"));
  return AddResult{std::move(out->commit), std::move(*out->welcome)};
}

Result<Bytes> MlsSession::invite(const std::vector<mls::KeyPackage>& key_packages) {
  // Merging would take the held received commit instead of this one and hand
  // out a Welcome to an epoch this member never reaches.
  if (pending_received_commit_) return fail(MlsSessionError::transition_in_progress());
  QTRY_ASSIGN(AddResult added, add_members(key_packages));
  QTRY(merge_staged());
  return std::move(added.welcome);
}

Result<Bytes> MlsSession::remove_members(const std::vector<uint32_t>& leaf_indices) {
  // An index is out of range when the tree has no such leaf. Comparing with
  // the member count instead left every member above a blank leaf (members
  // at leaves 0 and 2 after leaf 1 went) beyond removal. A blank leaf within
  // the tree is the group's to refuse.
  const uint32_t members = group_.member_count();
  const uint32_t leaves = group_.tree().leaf_count();
  for (uint32_t index : leaf_indices) {
    if (index >= leaves) {
      return fail(MlsSessionError::message("leaf_index " + std::to_string(index) +
                                                      " out of range (group size " + std::to_string(members) + ")"));
    }
  }
  auto out = group_.remove_members(leaf_indices);
  if (!out.ok()) return fail(step_error("remove_members: ", out.error()));
  return std::move(out->commit);
}

}  // namespace quendrel::session
