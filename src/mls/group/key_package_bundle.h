// Building, checking and keeping a member's own key packages.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/key_package.h"
#include "mls/group/leaf_validation.h"
#include "mls/group/signer.h"
#include "mls/limits.h"
#include "mls/storage/key_value_store.h"

namespace quendrel::mls {

// Whole seconds since 1970-01-01 00:00:00 UTC.
uint64_t wall_clock_now();

// What every leaf this library makes advertises: mls10; suites 0x0001,
// 0x0002, 0x0003, 0x004D; basic credentials; no extension or proposal types.
Capabilities default_capabilities();
// From an hour before now to 84 days after.
Lifetime default_lifetime(uint64_t now);

struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes ref;  // KeyPackageRef
  SecretBytes init_private;
  SecretBytes encryption_private;
};

// A suite-1 key package for the signer and credential, with the default
// capabilities and lifetime and no extensions.
Result<KeyPackageBundle> build_key_package(const SignatureKeyPair& signer, Credential credential,
                                           uint64_t now);

// RFC 9420 section 10.1: version, suite, a usable init key, the leaf node's
// rules (validate_leaf, against `group`'s requirements and with the
// policy's lifetime rules), both signatures, distinct init and encryption
// keys, at most kMaxExtensionsPerList extensions and none twice.
Status validate_key_package(const KeyPackage& kp, const GroupRequirements& group, const LeafPolicy& policy);
// The same outside any group: a key package offered for an invitation,
// its lifetime covering `now` and lasting no longer than `max_lifetime`.
Status validate_key_package(const KeyPackage& kp, uint64_t now, uint64_t max_lifetime = kMaxLeafLifetime);

// Key packages with their private keys, under their reference.
void store_key_package(KeyValueStore& store, const KeyPackageBundle& bundle);
std::optional<KeyPackageBundle> load_key_package(const KeyValueStore& store, ByteView ref);
void erase_key_package(KeyValueStore& store, ByteView ref);

}  // namespace quendrel::mls
