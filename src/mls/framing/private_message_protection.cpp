/*
 * Encrypts and decrypts PrivateMessage framing. protect_private takes the sender's next ratchet
 * key, seals the encoded content under that key's nonce XORed with a fresh random reuse guard, and
 * then seals the sender data under a key drawn from that content ciphertext, so the content must
 * be sealed first. unprotect_private runs the reverse order: group and epoch, sender data,
 * membership of the sender leaf, then content decryption with a key it only peeks, decoding and
 * the signature check. The key is returned with the result instead of being spent.
 */
#include "mls/framing/private_message_protection.h"

#include <algorithm>
#include <string>

#include "crypto/crypto.h"
#include "mls/crypto/suite.h"
#include "mls/framing/sender_data.h"

namespace quendrel::mls {

namespace {

RatchetType ratchet_for(ContentType type) {
  return type == ContentType::kApplication ? RatchetType::kApplication : RatchetType::kHandshake;
}

// The ratchet nonce with the reuse guard laid over its first bytes, so that
// a sender whose state was rolled back does not repeat a nonce.
SecretBytes guarded_nonce(const SecretBytes& nonce, const uint8_t (&guard)[kReuseGuardSize]) {
  SecretBytes out = nonce;
  // Only the first kReuseGuardSize bytes change, each XORed with a guard byte (0x01 with 0xff
  // gives 0xfe). The receiver rebuilds the same nonce from the guard in the sender data.
  for (size_t i = 0; i < kReuseGuardSize; ++i) out.mut()[i] ^= guard[i];
  return out;
}

}  // namespace

Status check_group_and_epoch(ByteView group_id, uint64_t epoch, const GroupContext& context) {
  // The four-iterator std::equal also compares lengths, so a group id that is only a prefix of the
  // context's does not match.
  if (!std::equal(group_id.begin(), group_id.end(), context.group_id.begin(),
                  context.group_id.end())) {
    return make_error("message is for another group");
  }
  if (epoch != context.epoch) {
    return make_error("message is for epoch " + std::to_string(epoch) + ", the group is at epoch " +
                      std::to_string(context.epoch));
  }
  return {};
}

Result<PrivateMessage> protect_private(const AuthenticatedContent& content, PrivateMessageKeys keys,
                                       size_t padding) {
  const FramedContent& fc = content.content;
  if (content.wire_format != WireFormat::kPrivateMessage) {
    return make_error("content signed for another wire format");
  }
  const auto* member = std::get_if<SenderMember>(&fc.sender);
  if (!member) return make_error("a PrivateMessage sender must be a member");
  // The confirmation tag travels inside the encrypted content, so a commit must already carry it
  // here.
  if (fc.type() == ContentType::kCommit && !content.auth.confirmation_tag) {
    return make_error("commit without confirmation tag");
  }

  QTRY_ASSIGN(KeyAndNonce key,
              keys.secret_tree.next_key(LeafIndex(member->leaf_index), ratchet_for(fc.type())));
  SenderData sd;
  sd.leaf_index = member->leaf_index;
  sd.generation = key.generation;
  // A fresh guard for each message means that two messages sent at the same generation still use
  // different nonces.
  crypto::random_fill(std::span<uint8_t>(sd.reuse_guard, kReuseGuardSize));

  PrivateMessage msg;
  msg.group_id = fc.group_id;
  msg.epoch = fc.epoch;
  msg.content_type = fc.type();
  msg.authenticated_data = fc.authenticated_data;
  QTRY_ASSIGN(Bytes encoded, encode_private_content(fc.content, content.auth, padding));
  SecretBytes plaintext(std::move(encoded));
  SecretBytes nonce = guarded_nonce(key.nonce, sd.reuse_guard);
  // The AAD binds group, epoch, content type and authenticated data, so a ciphertext moved into
  // another message fails to open.
  QTRY_ASSIGN(Bytes aad, private_content_aad(msg.group_id, msg.epoch, msg.content_type, msg.authenticated_data));
  QTRY_ASSIGN(msg.ciphertext, suite_aead_seal(key.key.view(), nonce.view(), aad, plaintext.view()));
  // Sender data is sealed last because its key is derived from the first bytes of the content
  // ciphertext.
  QTRY_ASSIGN(msg.encrypted_sender_data,
              encrypt_sender_data(sd, keys.sender_data_secret, msg.ciphertext, msg.group_id,
                                  msg.epoch, msg.content_type));
  return msg;
}

Result<OpenedPrivateMessage> unprotect_private(const PrivateMessage& message, ReceivingKeys keys,
                                               const GroupContext& context,
                                               const MemberSignatureKey& member_key) {
  // Runs before any key derivation, so a message for another group or epoch costs no decryption.
  QTRY(check_group_and_epoch(message.group_id, message.epoch, context));
  QTRY_ASSIGN(SenderData sd, decrypt_sender_data(message, keys.sender_data_secret));
  // A blank leaf has no sender whose keys could be asked for.
  std::optional<Bytes> signature_key = member_key(sd.leaf_index);
  if (!signature_key) {
    return make_error("sender leaf " + std::to_string(sd.leaf_index) + " is not a member");
  }

  QTRY_ASSIGN(Bytes aad, private_content_aad(message.group_id, message.epoch, message.content_type,
                                             message.authenticated_data));
  // The tree is const here: peek_key finds the generation named in the sender data without
  // spending it, and the caller spends it later.
  QTRY_ASSIGN(SecretTree::PendingKey key, keys.secret_tree.peek_key(LeafIndex(sd.leaf_index),
                                                                    ratchet_for(message.content_type),
                                                                    sd.generation));
  SecretBytes nonce = guarded_nonce(key.key().nonce, sd.reuse_guard);
  auto opened = suite_aead_open(key.key().key.view(), nonce.view(), aad, message.ciphertext);
  // The "content: " prefix separates content failures from the "sender data: " failures above.
  if (!opened.ok()) return std::move(opened).error().wrap("content: ");
  SecretBytes plaintext(std::move(opened).value());

  OpenedPrivateMessage out{AuthenticatedContent{}, std::move(key)};
  out.content.wire_format = WireFormat::kPrivateMessage;
  FramedContent& fc = out.content.content;
  fc.group_id = message.group_id;
  fc.epoch = message.epoch;
  // The sender comes from the decrypted sender data, and the leaf index has already been
  // authenticated by the sender-data AEAD.
  fc.sender = SenderMember{sd.leaf_index};
  fc.authenticated_data = message.authenticated_data;
  Status decoded =
      decode_private_content(plaintext.view(), message.content_type, fc.content, out.content.auth);
  if (!decoded.ok()) return std::move(decoded).error().wrap("content: ");
  // The signature is checked last, against the key member_key gave for this leaf, and the key is
  // still unspent at that point.
  QTRY(verify_content_signature(out.content.wire_format, fc, out.content.auth.signature, *signature_key,
                                context));
  return out;
}

}  // namespace quendrel::mls
