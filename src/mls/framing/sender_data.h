// Sender data protection: who sent a PrivateMessage and with which
// generation, encrypted under a key drawn from the epoch's sender data
// secret and a sample of the content ciphertext, so that only members learn
// the sender.
#pragma once

#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/enums.h"
#include "mls/messages/private_message.h"

namespace quendrel::mls {

struct SenderDataKey {
  SecretBytes key;
  SecretBytes nonce;
};

// The key and nonce for a content ciphertext, sampled from its first Nh
// bytes (all of it when shorter).
SenderDataKey derive_sender_data_key(ByteView sender_data_secret, ByteView content_ciphertext);

// The encrypted_sender_data field of a PrivateMessage.
Result<Bytes> encrypt_sender_data(const SenderData& data, ByteView sender_data_secret,
                                  ByteView content_ciphertext, ByteView group_id, uint64_t epoch,
                                  ContentType content_type);

// Fails with "sender data: authentication failed" or "sender data: {}" with
// a decoding failure.
Result<SenderData> decrypt_sender_data(const PrivateMessage& message, ByteView sender_data_secret);

}  // namespace quendrel::mls
