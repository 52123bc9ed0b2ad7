/*
 * Checks leaf nodes against the protocol's rules and against what a group's context demands.
 * GroupRequirements::of turns the context extensions into sorted, de-duplicated lists of the
 * non-default types that leaves must advertise; validate_leaf checks a leaf's source, key sizes,
 * capabilities, extensions and lifetime, then ends with GroupRequirements::check.
 * check_tree_leaves applies the same rules to every leaf of a whole tree, checks each parent key,
 * and then checks credential-type coverage across members. TreeKeys snapshots a tree's encryption
 * and signature keys in sorted vectors, and add records further keys in sets, so that later
 * lookups see both.
 */
#include "mls/group/leaf_validation.h"

#include <algorithm>
#include <string>

#include "crypto/crypto.h"
#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

namespace {

// Extension and proposal types every implementation has (RFC 9420 section
// 7.2): they need not be advertised, nor required.
bool is_default_extension(uint16_t type) {
  // The test relies on the default extension types being the contiguous values kApplicationId
  // through kExternalSenders.
  return type >= extension_type::kApplicationId && type <= extension_type::kExternalSenders;
}
bool is_default_proposal(uint16_t type) {
  return type >= static_cast<uint16_t>(ProposalType::kAdd) &&
         type <= static_cast<uint16_t>(ProposalType::kGroupContextExtensions);
}

// The extension types this member understands inside a GroupContext.
bool is_supported_context_extension(uint16_t type) {
  return type == extension_type::kRequiredCapabilities || type == extension_type::kExternalSenders;
}

std::vector<uint16_t> sorted(std::vector<uint16_t> v) {
  // Also removes repeats, e.g. {3,1,3} becomes {1,3}, so that binary_search and std::includes get
  // the sorted, unique input they expect.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

bool contains(const std::vector<uint16_t>& sorted_list, uint16_t x) {
  return std::binary_search(sorted_list.begin(), sorted_list.end(), x);
}

// Every element of `need` (sorted) appears in `have` (sorted), both walked once.
bool includes_all(const std::vector<uint16_t>& have, const std::vector<uint16_t>& need) {
  // std::includes counts repeats, so a duplicate in `need` would demand two copies in `have`;
  // sorted() removes repeats from both sides first.
  return std::includes(have.begin(), have.end(), need.begin(), need.end());
}

Status check_list_sizes(const Capabilities& caps) {
  // All five lists are bounded before anything sorts or scans them, which limits the work a large
  // leaf can cause.
  for (const auto* list : {&caps.versions, &caps.cipher_suites, &caps.extensions, &caps.proposals, &caps.credentials}) {
    if (list->size() > kMaxCapabilityEntries) return make_error(std::string(kTooManyCapabilityEntries));
  }
  return {};
}

Status check_source(const LeafNode& leaf, LeafOrigin origin) {
  switch (origin) {
    case LeafOrigin::kKeyPackage:
      if (leaf.source != LeafNodeSource::kKeyPackage) return make_error("leaf node does not come from a key package");
      break;
    case LeafOrigin::kUpdate:
      if (leaf.source != LeafNodeSource::kUpdate) return make_error("update leaf has the wrong source");
      break;
    case LeafOrigin::kCommit:
      if (leaf.source != LeafNodeSource::kCommit) return make_error("path leaf has the wrong source");
      break;
    case LeafOrigin::kTree:
      // A leaf already in a tree may have any source.
      break;
  }
  return {};
}

Status check_lifetime(const LeafNode& leaf, LeafOrigin origin, const LeafPolicy& policy) {
  // Only a key-package leaf carries a lifetime, so other sources pass unchecked.
  if (leaf.source != LeafNodeSource::kKeyPackage) return {};
  const Lifetime& l = leaf.lifetime;
  if (l.not_after < l.not_before) return make_error("lifetime ends before it begins");
  // The subtraction cannot wrap, because the order of the two bounds was checked above. Example:
  // 100..200 with max_lifetime 50 is refused; max_lifetime 0 means no bound.
  if (policy.max_lifetime != 0 && l.not_after - l.not_before > policy.max_lifetime) {
    return make_error("lifetime longer than " + std::to_string(policy.max_lifetime) + " seconds");
  }
  // Only a leaf that arrives in a key package must cover the current time; a key-package leaf
  // found in a tree is checked only for order and length.
  if (origin == LeafOrigin::kKeyPackage && (policy.now < l.not_before || policy.now > l.not_after)) {
    return make_error("lifetime does not cover the current time");
  }
  return {};
}

}  // namespace

Result<GroupRequirements> GroupRequirements::of(const ExtensionList& context_extensions) {
  // The count is bounded before the quadratic-or-worse duplicate scan runs.
  if (context_extensions.size() > kMaxExtensionsPerList) return make_error(std::string(kTooManyContextExtensions));
  if (has_duplicate_extension(context_extensions)) return make_error("group context extensions list a type twice");
  GroupRequirements out;
  for (const auto& ext : context_extensions) {
    // Any context extension other than required capabilities and external senders makes the whole
    // context unacceptable.
    if (!is_supported_context_extension(ext.type)) {
      return make_error("group context extension " + std::to_string(ext.type) + " is not supported");
    }
    if (ext.type == extension_type::kRequiredCapabilities) {
      auto rc = tls::deserialize<RequiredCapabilities>(ext.data);
      if (!rc.ok()) return std::move(rc).error().wrap("required capabilities: ");
      // Default types are everyone's and never need listing.
      std::vector<uint16_t> exts, props;
      for (uint16_t t : rc->extension_types) {
        if (!is_default_extension(t)) exts.push_back(t);
      }
      for (uint16_t t : rc->proposal_types) {
        if (!is_default_proposal(t)) props.push_back(t);
      }
      // Duplicates were refused above, so these lists are set at most once. Credential types are
      // kept whole, since no credential type is treated as default.
      out.required_extensions_ = sorted(std::move(exts));
      out.required_proposals_ = sorted(std::move(props));
      out.required_credentials_ = sorted(std::move(rc->credential_types));
    } else if (ext.type == extension_type::kExternalSenders) {
      // External senders are only validated here; nothing from them is kept in the requirements.
      Status es = check_external_senders(ext.data);
      if (!es.ok()) return std::move(es).error().wrap("external senders: ");
    }
    // Only non-default types are recorded, so a leaf never has to advertise a default type.
    if (!is_default_extension(ext.type)) out.extensions_.push_back(ext.type);
  }
  out.extensions_ = sorted(std::move(out.extensions_));
  return out;
}

Status validate_leaf(const LeafNode& leaf, LeafOrigin origin, const GroupRequirements& group,
                     const LeafPolicy& policy) {
  QTRY(check_source(leaf, origin));
  if (leaf.encryption_key.size() != kKemPublicSize) return make_error("leaf encryption key has the wrong size");
  // Small-order X25519 points are refused as well as keys of the wrong length.
  if (!crypto::x25519_public_key_usable(leaf.encryption_key)) {
    return make_error("leaf encryption key is a small-order point");
  }
  if (leaf.signature_key.size() != kSignaturePublicSize) {
    return make_error("leaf signature key has the wrong size");
  }
  // The extension count is bounded before has_duplicate_extension scans the list.
  if (leaf.extensions.size() > kMaxExtensionsPerList) return make_error(std::string(kTooManyLeafExtensions));
  const Capabilities& caps = leaf.capabilities;
  QTRY(check_list_sizes(caps));
  // Sorted once; every membership test below is then a binary search.
  const std::vector<uint16_t> versions = sorted(caps.versions);
  const std::vector<uint16_t> suites = sorted(caps.cipher_suites);
  const std::vector<uint16_t> extensions = sorted(caps.extensions);
  const std::vector<uint16_t> credentials = sorted(caps.credentials);
  if (!contains(versions, kProtocolVersion)) return make_error("leaf does not support mls10");
  if (!contains(suites, kCipherSuite)) return make_error("leaf does not support the cipher suite");
  if (!contains(credentials, static_cast<uint16_t>(leaf.credential.type))) {
    return make_error("leaf does not advertise its own credential type");
  }
  if (has_duplicate_extension(leaf.extensions)) return make_error("leaf lists an extension twice");
  for (const auto& ext : leaf.extensions) {
    // A leaf may carry a default extension without advertising it; any other type must appear in
    // its own capabilities.extensions.
    if (!is_default_extension(ext.type) && !contains(extensions, ext.type)) {
      return make_error("leaf carries an extension it does not advertise");
    }
  }
  QTRY(check_lifetime(leaf, origin, policy));
  // The group's demands come last, after the leaf has passed every rule of its own.
  return group.check(leaf);
}

Status GroupRequirements::check(const LeafNode& leaf) const {
  const Capabilities& caps = leaf.capabilities;
  // check bounds these lists itself instead of relying on validate_leaf having run first.
  if (caps.extensions.size() > kMaxCapabilityEntries || caps.proposals.size() > kMaxCapabilityEntries ||
      caps.credentials.size() > kMaxCapabilityEntries) {
    return make_error(std::string(kTooManyCapabilityEntries));
  }
  if (!extensions_.empty() || !required_extensions_.empty()) {
    // Sorting happens only when there is a demand to meet. Example: a required set {7} and
    // advertised types {9,7}, sorted to {7,9}, passes.
    const std::vector<uint16_t> have = sorted(caps.extensions);
    if (!includes_all(have, extensions_)) return make_error("leaf does not support a group context extension");
    if (!includes_all(have, required_extensions_)) return make_error("leaf lacks a required extension");
  }
  if (!required_proposals_.empty() && !includes_all(sorted(caps.proposals), required_proposals_)) {
    return make_error("leaf lacks a required proposal");
  }
  if (!required_credentials_.empty() && !includes_all(sorted(caps.credentials), required_credentials_)) {
    return make_error("leaf lacks a required credential");
  }
  return {};
}

Status check_successor(const LeafNode& old_leaf, const LeafNode& new_leaf) {
  const Credential& was = old_leaf.credential;
  const Credential& now = new_leaf.credential;
  // A change of credential type is refused before identities are compared.
  if (was.type != now.type) return make_error("new leaf changes the credential type");
  // A basic credential is its identity; any other kind this member cannot
  // judge a successor of, so it may not change at all.
  if (was.type == CredentialType::kBasic ? was.identity != now.identity : was != now) {
    return make_error("new leaf changes the member's identity");
  }
  return {};
}

Status check_tree_leaves(const GroupTree& tree, const GroupRequirements& requirements, const LeafPolicy& policy) {
  // Walks every node index; blank nodes are skipped, leaves get the full leaf rules, and parents
  // get only the key check.
  for (uint32_t i = 0; i < tree.node_count(); ++i) {
    NodeIndex x(i);
    if (tree.is_blank(x)) continue;
    if (is_leaf(x)) {
      LeafIndex l = to_leaf(x);
      Status valid = validate_leaf(*tree.leaf(l), LeafOrigin::kTree, requirements, policy);
      // The error is prefixed with the leaf index so a caller can tell which leaf failed.
      if (!valid.ok()) return std::move(valid).error().wrap("leaf " + std::to_string(l.value) + ": ");
    } else if (!crypto::x25519_public_key_usable(tree.encryption_key(x))) {
      return make_error("parent node " + std::to_string(i) + " key is not a usable X25519 public key");
    }
  }
  // Coverage is checked only after every node has passed on its own.
  return check_credential_types(tree);
}

Status check_credential_types(const GroupTree& tree) {
  // Bit t - 1 stands for credential type t; only the types a leaf can carry
  // (basic, x509) matter.
  uint32_t in_use = 0;
  // Starts all ones so the first leaf's set narrows it; with no occupied leaves, in_use stays 0
  // and the check passes.
  uint32_t supported_by_all = ~uint32_t{0};
  for (LeafIndex l : tree.occupied_leaves()) {
    const LeafNode& leaf = *tree.leaf(l);
    in_use |= 1u << (static_cast<uint16_t>(leaf.credential.type) - 1);
    uint32_t supported = 0;
    for (uint16_t t : leaf.capabilities.credentials) {
      // Advertised types other than basic and x509 are ignored here.
      if (t == static_cast<uint16_t>(CredentialType::kBasic) || t == static_cast<uint16_t>(CredentialType::kX509)) {
        supported |= 1u << (t - 1);
      }
    }
    supported_by_all &= supported;
  }
  // Example: leaf A uses basic and supports {basic}; leaf B uses x509 and supports {basic,x509}.
  // Then in_use = 0b11 and supported_by_all = 0b01, so 0b11 & ~0b01 = 0b10 and the tree is
  // refused.
  if ((in_use & ~supported_by_all) != 0) return make_error("a credential type in use is not supported by every member");
  return {};
}

TreeKeys::TreeKeys(const GroupTree& tree) {
  auto put = [](std::vector<Key>& out, const Bytes& key) {
    // A key of the wrong length is silently left out, so it can never match a lookup.
    if (key.size() != std::tuple_size_v<Key>) return;
    Key k;
    std::copy(key.begin(), key.end(), k.begin());
    out.push_back(k);
  };
  for (uint32_t i = 0; i < tree.node_count(); ++i) {
    NodeIndex x(i);
    if (tree.is_blank(x)) continue;
    put(encryption_, tree.encryption_key(x));
    if (is_leaf(x)) put(signature_, tree.leaf(to_leaf(x))->signature_key);
  }
  // Sorted once here so that every later lookup is a binary search.
  std::sort(encryption_.begin(), encryption_.end());
  std::sort(signature_.begin(), signature_.end());
}

bool TreeKeys::in(const std::vector<Key>& sorted_keys, const std::set<Key>& added, ByteView key) {
  if (key.size() != std::tuple_size_v<Key>) return false;
  Key k;
  std::copy(key.begin(), key.end(), k.begin());
  // A key matches if it is in the sorted snapshot of the tree or among the keys recorded later by
  // add.
  return std::binary_search(sorted_keys.begin(), sorted_keys.end(), k) || added.count(k) != 0;
}

bool TreeKeys::has_encryption_key(ByteView key) const { return in(encryption_, added_encryption_, key); }
bool TreeKeys::has_signature_key(ByteView key) const { return in(signature_, added_signature_, key); }

// Records the leaf's keys in sets instead of re-sorting the vectors; later has_encryption_key and
// has_signature_key calls see them.
void TreeKeys::add(const LeafNode& leaf) {
  auto put = [](std::set<Key>& out, const Bytes& key) {
    if (key.size() != std::tuple_size_v<Key>) return;
    Key k;
    std::copy(key.begin(), key.end(), k.begin());
    out.insert(k);
  };
  put(added_encryption_, leaf.encryption_key);
  put(added_signature_, leaf.signature_key);
}

}  // namespace quendrel::mls
