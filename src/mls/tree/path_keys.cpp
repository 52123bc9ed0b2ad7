/*
 * Holds private keys for tree nodes of the leaf own_, each keyed by node index and paired with the
 * public key it was stored with. find hands out a private key only when the caller's public key
 * matches the stored one. prune drops entries the tree no longer backs, and check refuses any
 * entry that neither the tree nor its own key bears out. encode and decode carry the whole map as
 * a length-prefixed vector.
 */
#include "mls/tree/path_keys.h"

#include <string>

#include "crypto/crypto.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

void PathKeys::set(NodeIndex x, SecretBytes private_key, Bytes public_key) {
  keys_[x.value] = Entry{std::move(private_key), std::move(public_key)};
}

const SecretBytes* PathKeys::find(NodeIndex x, ByteView public_key) const {
  auto it = keys_.find(x.value);
  // A node that has since received a different key yields nothing rather than an outdated private
  // key.
  if (it == keys_.end() || !ct_equal(it->second.public_key, public_key)) return nullptr;
  return &it->second.private_key;
}

void PathKeys::prune(const GroupTree& tree) {
  NodeIndex own(own_);
  for (auto it = keys_.begin(); it != keys_.end();) {
    NodeIndex x(it->first);
    // An entry stays only while its node is non-blank, lies at or above own_, and still holds the
    // same public key.
    bool keep = tree.contains(x) && tree.contains(own_) && !tree.is_blank(x) &&
                in_subtree(own, x) && ct_equal(tree.encryption_key(x), it->second.public_key);
    it = keep ? std::next(it) : keys_.erase(it);
  }
}

Status PathKeys::check(const GroupTree& tree) const {
  NodeIndex own(own_);
  if (!tree.contains(own_)) return make_error("key pairs of a leaf outside the tree");
  for (const auto& [node, e] : keys_) {
    NodeIndex x(node);
    bool kept = tree.contains(x) && !tree.is_blank(x) && in_subtree(own, x) &&
                ct_equal(tree.encryption_key(x), e.public_key);
    // The private key must also produce the stored public key through X25519.
    auto derived = crypto::x25519_public(e.private_key.view());
    if (!kept || !derived.ok() || !ct_equal(*derived, e.public_key)) {
      return make_error("key pair at node " + std::to_string(node) + " does not match the tree");
    }
  }
  return {};
}

void encode(ByteWriter& w, const PathKeys& v) {
  w.u32be(v.own_.value);
  tls::write_vector(w, [&] {
    for (const auto& [node, e] : v.keys_) {
      w.u32be(node);
      tls::write_opaque(w, e.private_key.view());
      tls::write_opaque(w, e.public_key);
    }
  });
}

Status decode(ByteReader& r, PathKeys& v) {
  // Decodes into a fresh object so that v is left unchanged on any error.
  PathKeys out;
  QTRY(tls::read_u32(r, out.own_.value));
  ByteReader body;
  QTRY(tls::read_vector(r, body));
  while (!body.empty()) {
    uint32_t node = 0;
    Bytes priv;
    Bytes pub;
    QTRY(tls::read_u32(body, node));
    QTRY(tls::read_opaque(body, priv));
    SecretBytes secret(std::move(priv));
    QTRY(tls::read_opaque(body, pub));
    // A node listed twice is refused as a malformed vector.
    if (!out.keys_.emplace(node, PathKeys::Entry{std::move(secret), std::move(pub)}).second) {
      return tls::bad_vector_length();
    }
  }
  v = std::move(out);
  return {};
}

}  // namespace quendrel::mls
