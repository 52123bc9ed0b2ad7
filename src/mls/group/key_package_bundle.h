// Building, checking and keeping a member's own key packages.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/key_package.h"
#include "mls/group/signer.h"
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

// RFC 9420 section 10.1: version, suite, both signatures, the leaf node's
// own rules, the lifetime against `now`, distinct init and encryption keys.
Status validate_key_package(const KeyPackage& kp, uint64_t now);

// Key packages with their private keys, under their reference.
void store_key_package(KeyValueStore& store, const KeyPackageBundle& bundle);
std::optional<KeyPackageBundle> load_key_package(const KeyValueStore& store, ByteView ref);
void erase_key_package(KeyValueStore& store, ByteView ref);

}  // namespace quendrel::mls
