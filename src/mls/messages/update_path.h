// HPKECiphertext and UpdatePath: what a committer sends to refresh its path.
#pragma once

#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/leaf_node.h"

namespace quendrel::mls {

struct HPKECiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  friend bool operator==(const HPKECiphertext&, const HPKECiphertext&) = default;
};
void encode(ByteWriter& w, const HPKECiphertext& v);
Status decode(ByteReader& r, HPKECiphertext& v);

// One ciphertext per node of the copath child's resolution: at most
// kMaxGroupSize, each a KEM output and a sealed path secret of the suite's
// sizes.
struct UpdatePathNode {
  Bytes encryption_key;  // HPKEPublicKey
  std::vector<HPKECiphertext> encrypted_path_secret;
  friend bool operator==(const UpdatePathNode&, const UpdatePathNode&) = default;
};
void encode(ByteWriter& w, const UpdatePathNode& v);
Status decode(ByteReader& r, UpdatePathNode& v);

// One node per step of the filtered direct path: at most kMaxTreeDepth.
struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  friend bool operator==(const UpdatePath&, const UpdatePath&) = default;
};
void encode(ByteWriter& w, const UpdatePath& v);
Status decode(ByteReader& r, UpdatePath& v);

}  // namespace quendrel::mls
