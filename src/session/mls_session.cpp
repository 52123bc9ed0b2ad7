#include "session/mls_session.h"

#include "mls/group/config.h"
#include "mls/group/key_package_bundle.h"
#include "mls/tls/codec.h"

namespace quendrel::session {

Result<MlsSession::Created> MlsSession::create(ByteView identity) {
  // The identity is the credential of the key package's leaf, one vector: a
  // longer one can make no key package, and is refused before it is copied.
  if (identity.size() > mls::tls::kMaxVarint) {
    return fail(MlsSessionError::message("kp: credential identity longer than 2^30 - 1 bytes"));
  }
  auto store = std::make_shared<mls::KeyValueStore>();
  // Ed25519 generation from the OS random source has no failure of its own.
  mls::SignatureKeyPair signer = mls::SignatureKeyPair::generate();
  mls::store_signer(*store, signer);
  mls::Credential credential = mls::Credential::basic(Bytes(identity.begin(), identity.end()));

  auto bundle = mls::build_key_package(signer, credential, mls::wall_clock_now());
  if (!bundle.ok()) return fail(step_error("kp: ", bundle.error()));
  // Joining by Welcome finds the private keys here, also after a restore.
  mls::store_key_package(*store, *bundle);

  auto group = mls::Group::create(store, signer, credential, mls::GroupConfig{});
  if (!group.ok()) return fail(step_error("group: ", group.error()));

  OwnKeyPackage own{std::move(bundle->key_package), std::move(bundle->init_private),
                    std::move(bundle->encryption_private)};
  MlsSession session(std::move(*group), std::move(store), std::move(signer), std::move(credential),
                     Bytes(identity.begin(), identity.end()));
  return Created{std::move(session), std::move(own)};
}

Result<Bytes> encode_key_package(const mls::KeyPackage& key_package) {
  // The encoder sizes every vector before it writes; a vector beyond the
  // largest length prefix cannot come out of a key package built here.
  return mls::tls::serialize(key_package);
}

Result<mls::KeyPackage> decode_key_package(ByteView bytes) {
  // Its reference hashes it as one vector: a longer key package has none.
  if (bytes.size() > mls::tls::kMaxVarint) return make_error("key package longer than 2^30 - 1 bytes");
  return mls::tls::deserialize<mls::KeyPackage>(bytes);
}

Status validate_key_package(const mls::KeyPackage& key_package) {
  return mls::validate_key_package(key_package, mls::wall_clock_now());
}

}  // namespace quendrel::session
