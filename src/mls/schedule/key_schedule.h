// The per-epoch key schedule: from the previous epoch's init secret, the
// commit secret and the PSK secret, bound to the new epoch's GroupContext,
// to the joiner and welcome secrets and every secret the epoch hands out.
#pragma once

#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto/hpke.h"

namespace quendrel::mls {

// The all-zero Nh-byte value that stands in for an absent commit secret or
// PSK secret.
SecretBytes zero_secret();

// Everything the key schedule derives from one epoch's epoch_secret.
struct EpochSecrets {
  SecretBytes sender_data_secret;
  // The root of the epoch's secret tree; wiped once the tree is made
  // (start_secret_tree), so that no one holding the epoch's state can
  // derive a consumed message key again.
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  // Compared out of band between members; not a key, yet treated as one.
  SecretBytes epoch_authenticator;
  // The init secret that the next epoch's key schedule starts from.
  SecretBytes init_secret;
};

// The outcome of one run of the key schedule at a commit. The joiner and
// welcome secrets are needed only to write the Welcome for new members and
// should be dropped once it is written.
struct EpochKeys {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  EpochSecrets epoch;
};

// joiner_secret = ExpandWithLabel(Extract(init_secret, commit_secret),
//                                 "joiner", GroupContext, Nh)
SecretBytes derive_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                 ByteView group_context);

// welcome_secret = DeriveSecret(Extract(joiner_secret, psk_secret), "welcome"):
// what a joiner can compute from its GroupSecrets before it has seen the
// GroupContext.
SecretBytes derive_welcome_secret(ByteView joiner_secret, ByteView psk_secret);

struct WelcomeKey {
  SecretBytes key;
  SecretBytes nonce;
};
// The AEAD key and nonce that protect a Welcome's GroupInfo.
WelcomeKey derive_welcome_key(ByteView welcome_secret);

// The epoch's secrets from its joiner secret: the path of a new member,
// which receives the joiner secret in its GroupSecrets.
EpochSecrets derive_epoch_secrets(ByteView joiner_secret, ByteView psk_secret,
                                  ByteView group_context);

// The whole schedule as a member runs it at a commit. group_context is the
// encoded GroupContext of the new epoch.
EpochKeys run_key_schedule(ByteView init_secret, ByteView commit_secret, ByteView psk_secret,
                           ByteView group_context);

// The HPKE key pair held by the whole group for external joins.
hpke::KeyPair derive_external_key_pair(ByteView external_secret);

// MLS-Exporter of the epoch. Lengths above 65,535 are refused.
Result<SecretBytes> export_secret(const EpochSecrets& epoch, ByteView label, ByteView context,
                                  size_t length);

// A self-contained encoding for keeping an epoch's secrets in the group's
// store, without the encryption secret; decoding fails with a text that can
// follow "... parse: ", and reads records that still hold the encryption
// secret (written before it was deleted) without keeping it.
Bytes encode_epoch_secrets(const EpochSecrets& secrets);
Result<EpochSecrets> decode_epoch_secrets(ByteView encoded);
// An encoding written while the encryption secret was still kept.
bool holds_encryption_secret(ByteView encoded);

}  // namespace quendrel::mls
