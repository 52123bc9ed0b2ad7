/*
 * Builds an epoch's secret tree from its encryption secret, and writes and reads a whole
 * EpochState as one self-contained record. encode_group_tree writes the tree's nodes up to its
 * last non-blank node, each behind a presence byte. The EpochState encoding embeds that tree form
 * among the other fields, and decode reads them back in the same order. It then reports whether
 * the stored secrets still held the encryption secret.
 */
#include "mls/group/epoch_state.h"

#include "mls/messages/ratchet_tree.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

void start_secret_tree(EpochState& s, const RatchetLimits& limits) {
  s.secret_tree = SecretTree(s.secrets.encryption_secret.view(), s.tree.leaf_count(), limits);
  // Wiped only after the tree has been built from it, so the secret is gone from the EpochState
  // once this returns.
  s.secrets.encryption_secret.wipe();
}

Result<Bytes> encode_group_tree(const GroupTree& tree) {
  // What a group took in is within the bound, and so is this encoding; the
  // check keeps a tree from elsewhere from being encoded at all.
  QTRY(check_tree_size(tree));
  uint32_t end = tree.node_count();
  while (end > 0 && tree.is_blank(NodeIndex(end - 1))) --end;
  ByteWriter w;
  tls::write_vector(w, [&] {
    for (uint32_t x = 0; x < end; ++x) {
      const Node* n = tree.node(NodeIndex(x));
      // Blank nodes inside the trimmed range are kept as a single 0 byte, so node positions
      // survive decoding.
      w.u8(n ? 1 : 0);
      if (n) encode(w, *n);
    }
  });
  return tls::finish(w);
}

void encode(ByteWriter& w, const EpochState& v) {
  auto tree = encode_group_tree(v.tree);
  // The writer is marked failed rather than an error returned, so the caller learns of it only
  // from the writer.
  if (!tree.ok()) {
    w.fail();
    return;
  }
  encode(w, v, *tree);
}

void encode(ByteWriter& w, const EpochState& v, ByteView tree_wire) {
  encode(w, v.context);
  w.bytes(tree_wire);
  tls::write_opaque(w, v.interim_transcript_hash);
  tls::write_opaque(w, v.confirmation_tag);
  // Both secret encodings are held in SecretBytes only while they are written.
  SecretBytes secrets(encode_epoch_secrets(v.secrets));
  tls::write_opaque(w, secrets.view());
  SecretBytes messages(v.secret_tree.encode());
  tls::write_opaque(w, messages.view());
  w.u32be(v.own_leaf.value);
  encode(w, v.keys);
  w.u8(v.member ? 1 : 0);
}

Status decode(ByteReader& r, EpochState& v) {
  bool held_encryption_secret = false;
  return decode(r, v, held_encryption_secret);
}

Status decode(ByteReader& r, EpochState& v, bool& held_encryption_secret) {
  QTRY(decode(r, v.context));
  RatchetTree wire;
  QTRY(decode_suite_tree(r, wire));
  QTRY_ASSIGN(v.tree, GroupTree::from_wire(std::move(wire)));
  QTRY(tls::read_opaque(r, v.interim_transcript_hash));
  QTRY(tls::read_opaque(r, v.confirmation_tag));
  ByteView secrets;
  QTRY(tls::read_opaque_view(r, secrets));
  QTRY_ASSIGN(v.secrets, decode_epoch_secrets(secrets));
  // Lets the caller re-encode a record that still carries the encryption secret, as Group::load
  // does for a pending commit.
  held_encryption_secret = holds_encryption_secret(secrets);
  ByteView messages;
  QTRY(tls::read_opaque_view(r, messages));
  QTRY_ASSIGN(v.secret_tree, SecretTree::decode(messages));
  QTRY(tls::read_u32(r, v.own_leaf.value));
  QTRY(decode(r, v.keys));
  QTRY(tls::read_presence(r, v.member));
  if (!v.tree.contains(v.own_leaf)) return make_error("own leaf outside the tree");
  return {};
}

}  // namespace quendrel::mls
