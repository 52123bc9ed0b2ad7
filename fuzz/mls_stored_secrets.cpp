// The two secret records a group keeps in its store, as loading meets them
// in a restored state blob. The first byte picks the record:
//   even: MessageSecrets, a secret tree. One that decodes must encode to a
//         form that decodes to itself, and with the ratchet limits a group
//         runs with (loading refuses others) it must hand out keys for any
//         leaf and generation without failing hard;
//   odd:  EpochSecrets. One that decodes must encode to a form that decodes
//         to itself (records of an older form hold one secret more) and feed
//         the exporter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/bytes.h"
#include "mls/group/config.h"
#include "mls/schedule/key_schedule.h"
#include "mls/secret_tree/secret_tree.h"

namespace {

using namespace quendrel;
using namespace quendrel::mls;

void use_secret_tree(ByteView in) {
  auto tree = SecretTree::decode(in);
  if (!tree.ok()) return;
  Bytes encoded = tree->encode();
  auto again = SecretTree::decode(encoded);
  if (!again.ok() || again->encode() != encoded) std::abort();

  const GroupConfig config;
  const RatchetLimits& limits = tree->limits();
  if (limits.out_of_order_tolerance != config.out_of_order_tolerance ||
      limits.maximum_forward_distance != config.maximum_forward_distance) {
    return;
  }
  // Leaves and generations from the record's own bytes, so mutations reach
  // the ratchets it holds.
  const uint32_t leaves = tree->leaf_count();
  for (size_t i = 0; i + 8 <= in.size() && i < 64; i += 8) {
    uint32_t leaf = (uint32_t(in[i]) << 8 | in[i + 1]) % leaves;
    uint32_t generation = uint32_t(in[i + 2]) << 24 | uint32_t(in[i + 3]) << 16 | uint32_t(in[i + 4]) << 8 | in[i + 5];
    // Mostly near the ratchets, sometimes anywhere.
    if (in[i + 6] & 2) generation %= 2000;
    RatchetType type = in[i + 6] % 2 ? RatchetType::kApplication : RatchetType::kHandshake;
    // A key found and spent, or found and left, as a refused message leaves it.
    auto key = tree->peek_key(LeafIndex(leaf), type, generation);
    if (key.ok() && in[i + 7] % 2) tree->mark_used(std::move(key).value());
    (void)tree->next_key(LeafIndex(leaf), type);
  }
  auto after = SecretTree::decode(tree->encode());
  if (!after.ok()) std::abort();
}

void use_epoch_secrets(ByteView in) {
  auto secrets = decode_epoch_secrets(in);
  if (!secrets.ok()) return;
  Bytes encoded = encode_epoch_secrets(*secrets);
  auto again = decode_epoch_secrets(encoded);
  if (!again.ok() || encode_epoch_secrets(*again) != encoded) std::abort();
  auto key = export_secret(*secrets, as_bytes("qel/audio"), {}, 32);
  if (!key.ok() || key->size() != 32) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    use_secret_tree(in);
  } else {
    use_epoch_secrets(in);
  }
  return 0;
}
