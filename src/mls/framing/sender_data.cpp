/*
 * Protects the sender data of a PrivateMessage. Key and nonce come from the sender data secret
 * through ExpandWithLabel, with up to the first 32 bytes of the content ciphertext as context.
 * Encryption therefore needs the content ciphertext first, and each message gets its own key. The
 * AAD binds group, epoch and content type.
 */
#include "mls/framing/sender_data.h"

#include <algorithm>

#include "common/byte_writer.h"
#include "mls/crypto/labeled.h"
#include "mls/crypto/suite.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

SenderDataKey derive_sender_data_key(ByteView sender_data_secret, ByteView content_ciphertext) {
  // A 20-byte ciphertext is used whole; a 100-byte one contributes only its first 32 bytes.
  ByteView sample = content_ciphertext.first(std::min(content_ciphertext.size(), kHashSize));
  return {expand_with_label(sender_data_secret, "key", sample, kAeadKeySize),
          expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceSize)};
}

Result<Bytes> encrypt_sender_data(const SenderData& data, ByteView sender_data_secret,
                                  ByteView content_ciphertext, ByteView group_id, uint64_t epoch,
                                  ContentType content_type) {
  SenderDataKey k = derive_sender_data_key(sender_data_secret, content_ciphertext);
  ByteWriter w(12);
  encode(w, data);
  QTRY_ASSIGN(Bytes aad, sender_data_aad(group_id, epoch, content_type));
  return suite_aead_seal(k.key.view(), k.nonce.view(), aad, w.data());
}

Result<SenderData> decrypt_sender_data(const PrivateMessage& message, ByteView sender_data_secret) {
  SenderDataKey k = derive_sender_data_key(sender_data_secret, message.ciphertext);
  QTRY_ASSIGN(Bytes aad, sender_data_aad(message.group_id, message.epoch, message.content_type));
  auto plain = suite_aead_open(k.key.view(), k.nonce.view(), aad, message.encrypted_sender_data);
  if (!plain.ok()) return std::move(plain).error().wrap("sender data: ");
  // Parsing happens only after the AEAD check passes, so only authenticated bytes reach the
  // decoder.
  auto data = tls::deserialize<SenderData>(*plain);
  if (!data.ok()) return std::move(data).error().wrap("sender data: ");
  return data;
}

}  // namespace quendrel::mls
