#include "mls/group/leaf_validation.h"

#include <algorithm>

#include "mls/crypto/suite.h"

namespace quendrel::mls {

namespace {
bool lists(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Extension types every implementation understands need not be advertised.
bool is_default_extension(uint16_t type) {
  return type >= extension_type::kApplicationId && type <= extension_type::kExternalSenders;
}
}  // namespace

Status check_leaf_node_rules(const LeafNode& leaf, uint64_t now) {
  if (leaf.encryption_key.size() != kKemPublicSize) return make_error("leaf encryption key has the wrong size");
  if (leaf.signature_key.size() != kSignaturePublicSize) {
    return make_error("leaf signature key has the wrong size");
  }
  const Capabilities& caps = leaf.capabilities;
  if (!lists(caps.versions, kProtocolVersion)) return make_error("leaf does not support mls10");
  if (!lists(caps.cipher_suites, kCipherSuite)) return make_error("leaf does not support the cipher suite");
  if (!lists(caps.credentials, static_cast<uint16_t>(leaf.credential.type))) {
    return make_error("leaf does not advertise its own credential type");
  }
  if (has_duplicate_extension(leaf.extensions)) return make_error("leaf lists an extension twice");
  for (const auto& ext : leaf.extensions) {
    if (!is_default_extension(ext.type) && !lists(caps.extensions, ext.type)) {
      return make_error("leaf carries an extension it does not advertise");
    }
  }
  if (leaf.source == LeafNodeSource::kKeyPackage && now != 0) {
    if (now < leaf.lifetime.not_before || now > leaf.lifetime.not_after) {
      return make_error("lifetime does not cover the current time");
    }
  }
  return {};
}

}  // namespace quendrel::mls
