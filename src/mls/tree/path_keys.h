// The HPKE private keys one member holds in its group's tree: its own leaf's
// and those of the parent nodes above it that path secrets gave it.
#pragma once

#include <cstdint>
#include <map>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/tree/group_tree.h"
#include "mls/tree/tree_math.h"

namespace quendrel::mls {

class PathKeys {
 public:
  PathKeys() = default;
  explicit PathKeys(LeafIndex own) : own_(own) {}

  LeafIndex own_leaf() const { return own_; }

  // Keeps a private key with the public key it belongs to.
  void set(NodeIndex x, SecretBytes private_key, Bytes public_key);
  // The private key for node x if this member holds the one matching
  // `public_key` (so a key that a later commit replaced is never used).
  const SecretBytes* find(NodeIndex x, ByteView public_key) const;
  bool has(NodeIndex x) const { return keys_.count(x.value) != 0; }
  size_t size() const { return keys_.size(); }

  // Forgets every key whose node the tree has since blanked or re-keyed,
  // and every key outside the member's own leaf and direct path.
  void prune(const GroupTree& tree);
  // That every key kept is one prune() would keep, and that each private
  // key is the one of its public key: for keys read back from a store.
  Status check(const GroupTree& tree) const;

  friend void encode(ByteWriter& w, const PathKeys& v);
  friend Status decode(ByteReader& r, PathKeys& v);

 private:
  struct Entry {
    SecretBytes private_key;
    Bytes public_key;
  };
  LeafIndex own_;
  std::map<uint32_t, Entry> keys_;
};

}  // namespace quendrel::mls
