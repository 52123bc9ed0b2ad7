#include "mls/group/stored_state.h"

#include <algorithm>
#include <cstdint>

#include "mls/crypto/suite.h"
#include "mls/group/key_package_bundle.h"
#include "mls/group/leaf_validation.h"
#include "mls/schedule/transcript_hash.h"
#include "mls/tree/tree_validation.h"

namespace quendrel::mls {

Status check_stored_state(const EpochState& s, ByteView group_id, const GroupConfig& config) {
  const GroupContext& ctx = s.context;
  if (!std::equal(ctx.group_id.begin(), ctx.group_id.end(), group_id.begin(), group_id.end())) {
    return make_error("state of another group");
  }
  if (ctx.version != kProtocolVersion || ctx.cipher_suite != kCipherSuite) {
    return make_error("state of another version or cipher suite");
  }
  if (ctx.epoch == UINT64_MAX) return make_error("group is at its last epoch");
  // A state the group could not encode again, in a GroupInfo, a commit or
  // its own store.
  QTRY(check_group_context_size(ctx));
  QTRY(check_tree_size(s.tree));
  if (!s.member) return make_error("state of an epoch this member is not in");
  if (!s.tree.contains(s.own_leaf) || !s.tree.leaf(s.own_leaf)) return make_error("own leaf is not in the tree");
  if (!ct_equal(s.tree.root_hash(), ctx.tree_hash)) return make_error("tree does not match the group context");
  // A tree that hashes right may still be one no commit could have made, or
  // hold leaves no member would have taken; it is held to what a joiner
  // holds a Welcome's tree to, but for the leaves' signatures, checked when
  // each leaf came (a signature per member would make loading cost as much
  // as joining).
  QTRY(check_tree_shape(s.tree));
  QTRY_ASSIGN(GroupRequirements requirements, GroupRequirements::of(ctx.extensions));
  QTRY(check_tree_leaves(s.tree, requirements, LeafPolicy{wall_clock_now(), config.max_leaf_lifetime}));
  if (s.confirmation_tag.size() != kHashSize ||
      !verify_confirmation_tag(s.secrets.confirmation_key.view(), ctx.confirmed_transcript_hash,
                               s.confirmation_tag)) {
    return make_error("confirmation tag does not match the epoch's secrets");
  }
  if (s.interim_transcript_hash != next_interim_transcript_hash(ctx.confirmed_transcript_hash, s.confirmation_tag)) {
    return make_error("interim transcript hash does not follow from the group context");
  }
  if (s.secret_tree.leaf_count() != s.tree.leaf_count()) return make_error("message secrets do not match the tree");
  const RatchetLimits& limits = s.secret_tree.limits();
  if (limits.out_of_order_tolerance != config.out_of_order_tolerance ||
      limits.maximum_forward_distance != config.maximum_forward_distance) {
    return make_error("message secrets run other ratchet limits");
  }
  if (s.keys.own_leaf() != s.own_leaf) return make_error("key pairs belong to another leaf");
  return s.keys.check(s.tree);
}

}  // namespace quendrel::mls
