/*
 * Encodes and decodes Capabilities, Lifetime and LeafNode. It builds the LeafNode to-be-signed
 * bytes that signing and verification share. encode_content writes every signed field, and only
 * the source-specific field that matches the leaf's source. leaf_node_tbs appends the group id and
 * leaf index for update and commit leaves.
 */
#include "mls/messages/leaf_node.h"

#include "mls/crypto/labeled.h"
#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const Capabilities& v) {
  write_u16_list(w, v.versions);
  write_u16_list(w, v.cipher_suites);
  write_u16_list(w, v.extensions);
  write_u16_list(w, v.proposals);
  write_u16_list(w, v.credentials);
}

Status decode(ByteReader& r, Capabilities& v) {
  // The five lists are read in the same order encode writes them, each capped by the same entry
  // limit.
  for (auto* list : {&v.versions, &v.cipher_suites, &v.extensions, &v.proposals, &v.credentials}) {
    QTRY(read_u16_list(r, *list, kTooManyCapabilityEntries));
  }
  return {};
}

void encode(ByteWriter& w, const Lifetime& v) {
  w.u64be(v.not_before);
  w.u64be(v.not_after);
}

Status decode(ByteReader& r, Lifetime& v) {
  QTRY(tls::read_u64(r, v.not_before));
  return tls::read_u64(r, v.not_after);
}

namespace {

// Everything the signature covers except the group binding.
void encode_content(ByteWriter& w, const LeafNode& v) {
  tls::write_opaque(w, v.encryption_key);
  tls::write_opaque(w, v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  tls::write_enum(w, v.source);
  // The source selects the one optional field on the wire: a lifetime for key-package leaves, a
  // parent hash for commit leaves, and nothing for updates.
  switch (v.source) {
    case LeafNodeSource::kKeyPackage:
      encode(w, v.lifetime);
      break;
    case LeafNodeSource::kUpdate:
      break;
    case LeafNodeSource::kCommit:
      tls::write_opaque(w, v.parent_hash);
      break;
  }
  encode(w, v.extensions);
}

}  // namespace

void encode(ByteWriter& w, const LeafNode& v) {
  encode_content(w, v);
  tls::write_opaque(w, v.signature);
}

Status decode(ByteReader& r, LeafNode& v) {
  QTRY(tls::read_opaque(r, v.encryption_key));
  QTRY(tls::read_opaque(r, v.signature_key));
  QTRY(decode(r, v.credential));
  QTRY(decode(r, v.capabilities));
  // The bounds 1 and 3 match the three sources handled below.
  QTRY(tls::read_enum(r, v.source, 1, 3));
  // Clearing both fields first keeps a reused object from carrying a lifetime or parent hash that
  // this source does not have, which would otherwise make operator== differ.
  v.lifetime = {};
  v.parent_hash.clear();
  if (v.source == LeafNodeSource::kKeyPackage) QTRY(decode(r, v.lifetime));
  if (v.source == LeafNodeSource::kCommit) QTRY(tls::read_opaque(r, v.parent_hash));
  QTRY(decode(r, v.extensions, kTooManyLeafExtensions));
  return tls::read_opaque(r, v.signature);
}

Result<Bytes> leaf_node_tbs(const LeafNode& v, ByteView group_id, uint32_t leaf_index) {
  ByteWriter w;
  encode_content(w, v);
  // A key-package leaf is signed without the group binding, so the same signature verifies at any
  // group and index; other leaves fail if moved to another group or leaf index.
  if (v.source != LeafNodeSource::kKeyPackage) {
    tls::write_opaque(w, group_id);
    w.u32be(leaf_index);
  }
  auto tbs = tls::finish(w);
  if (!tbs.ok()) return std::move(tbs).error().wrap("LeafNodeTBS: ");
  return tbs;
}

Status sign_leaf_node(LeafNode& v, ByteView signature_private, ByteView group_id, uint32_t leaf_index) {
  QTRY_ASSIGN(Bytes tbs, leaf_node_tbs(v, group_id, leaf_index));
  QTRY_ASSIGN(v.signature, sign_with_label(signature_private, "LeafNodeTBS", tbs));
  return {};
}

bool verify_leaf_node(const LeafNode& v, ByteView group_id, uint32_t leaf_index) {
  auto tbs = leaf_node_tbs(v, group_id, leaf_index);
  // Verification uses the signature key carried in the leaf itself.
  return tbs.ok() && verify_with_label(v.signature_key, "LeafNodeTBS", *tbs, v.signature);
}

}  // namespace quendrel::mls
