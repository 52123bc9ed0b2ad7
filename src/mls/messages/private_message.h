// PrivateMessage and the structures its protection is built from: the
// encrypted sender data, the encrypted content with its padding, and the
// associated data of both encryptions.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/enums.h"
#include "mls/messages/framed_content.h"

namespace quendrel::mls {

struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::kApplication;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};
void encode(ByteWriter& w, const PrivateMessage& v);
Status decode(ByteReader& r, PrivateMessage& v);

inline constexpr size_t kReuseGuardSize = 4;

struct SenderData {
  uint32_t leaf_index = 0;
  uint32_t generation = 0;
  uint8_t reuse_guard[kReuseGuardSize] = {};
  friend bool operator==(const SenderData&, const SenderData&) = default;
};
void encode(ByteWriter& w, const SenderData& v);
Status decode(ByteReader& r, SenderData& v);

// SenderDataAAD and PrivateContentAAD.
Result<Bytes> sender_data_aad(ByteView group_id, uint64_t epoch, ContentType content_type);
Result<Bytes> private_content_aad(ByteView group_id, uint64_t epoch, ContentType content_type,
                                  ByteView authenticated_data);

// PrivateMessageContent: the content body, the auth data, then `padding`
// zero bytes.
Result<Bytes> encode_private_content(const Content& content, const FramedContentAuthData& auth, size_t padding);
// Reads a decrypted PrivateMessageContent of the given type. Any number of
// trailing zero bytes is accepted as padding; a non-zero byte there is
// refused ("non-zero padding").
Status decode_private_content(ByteView plaintext, ContentType type, Content& content,
                              FramedContentAuthData& auth);

}  // namespace quendrel::mls
