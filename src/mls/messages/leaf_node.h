// LeafNode and the pieces it carries (Capabilities, Lifetime), with the
// to-be-signed form and its signature under the "LeafNodeTBS" label.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/credential.h"
#include "mls/messages/enums.h"
#include "mls/messages/extension.h"

namespace quendrel::mls {

struct Capabilities {
  std::vector<uint16_t> versions;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  std::vector<uint16_t> credentials;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};
void encode(ByteWriter& w, const Capabilities& v);
Status decode(ByteReader& r, Capabilities& v);

struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};
void encode(ByteWriter& w, const Lifetime& v);
Status decode(ByteReader& r, Lifetime& v);

struct LeafNode {
  Bytes encryption_key;  // HPKEPublicKey
  Bytes signature_key;   // SignaturePublicKey
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::kKeyPackage;
  Lifetime lifetime;  // only when source == kKeyPackage
  Bytes parent_hash;  // only when source == kCommit
  ExtensionList extensions;
  Bytes signature;
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};
void encode(ByteWriter& w, const LeafNode& v);
Status decode(ByteReader& r, LeafNode& v);

// LeafNodeTBS. group_id and leaf_index enter only for the update and commit
// sources; a key-package leaf is signed before it belongs to any group.
Result<Bytes> leaf_node_tbs(const LeafNode& v, ByteView group_id, uint32_t leaf_index);
// Fills v.signature; fails on a malformed private key and on a leaf whose
// to-be-signed form does not fit a vector (a credential near 2^30 bytes).
Status sign_leaf_node(LeafNode& v, ByteView signature_private, ByteView group_id, uint32_t leaf_index);
bool verify_leaf_node(const LeafNode& v, ByteView group_id, uint32_t leaf_index);

}  // namespace quendrel::mls
