// KeyPackage: a prospective member's signed offer of an init key and leaf.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/extension.h"
#include "mls/messages/leaf_node.h"

namespace quendrel::mls {

struct KeyPackage {
  uint16_t version = 1;
  uint16_t cipher_suite = 0;
  Bytes init_key;  // HPKEPublicKey
  LeafNode leaf_node;
  ExtensionList extensions;
  Bytes signature;
  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};
void encode(ByteWriter& w, const KeyPackage& v);
Status decode(ByteReader& r, KeyPackage& v);

Result<Bytes> key_package_tbs(const KeyPackage& v);
// Signs with the leaf's signature key's private half ("KeyPackageTBS").
Status sign_key_package(KeyPackage& v, ByteView signature_private);
bool verify_key_package(const KeyPackage& v);
// KeyPackageRef: RefHash("MLS 1.0 KeyPackage Reference", KeyPackage); a key
// package longer than a vector holds has none.
Result<Bytes> key_package_ref(const KeyPackage& v);

}  // namespace quendrel::mls
