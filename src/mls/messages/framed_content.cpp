/*
 * Encodes and decodes a framed message's sender, content body and authentication data in TLS wire
 * order. It also builds the byte strings that signatures, proposal references and the confirmed
 * transcript hash are computed over. On decoding, the content type read from the wire chooses the
 * body alternative and decides whether decode_auth_data reads a confirmation tag. Signing and
 * verification both call framed_content_tbs, so they cover identical bytes.
 */
#include "mls/messages/framed_content.h"

#include "mls/crypto/labeled.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const Sender& v) {
  // The wire type comes from the variant index, so only member and external senders write an index
  // after it; the two new-member kinds are the type alone.
  tls::write_enum(w, sender_type(v));
  if (const auto* m = std::get_if<SenderMember>(&v)) w.u32be(m->leaf_index);
  if (const auto* e = std::get_if<SenderExternal>(&v)) w.u32be(e->sender_index);
}

Status decode(ByteReader& r, Sender& v) {
  SenderType type{};
  // The bounds 1 and 4 match the four Sender alternatives, so the switch below only sees types it
  // handles.
  QTRY(tls::read_enum(r, type, 1, 4));
  switch (type) {
    case SenderType::kMember: {
      SenderMember m;
      QTRY(tls::read_u32(r, m.leaf_index));
      v = m;
      break;
    }
    case SenderType::kExternal: {
      SenderExternal e;
      QTRY(tls::read_u32(r, e.sender_index));
      v = e;
      break;
    }
    case SenderType::kNewMemberProposal:
      v = SenderNewMemberProposal{};
      break;
    case SenderType::kNewMemberCommit:
      v = SenderNewMemberCommit{};
      break;
  }
  return {};
}

void encode_content_body(ByteWriter& w, const Content& v) {
  // The held alternative decides what is written; anything that is neither application data nor a
  // proposal is taken as Commit, the third alternative.
  if (const auto* a = std::get_if<ApplicationData>(&v)) {
    tls::write_opaque(w, a->data);
  } else if (const auto* p = std::get_if<Proposal>(&v)) {
    encode(w, *p);
  } else {
    encode(w, std::get<Commit>(v));
  }
}

// The body carries no tag of its own, so the caller supplies the type: the wire field here, or the
// outer header for a private message.
Status decode_content_body(ByteReader& r, ContentType type, Content& v) {
  switch (type) {
    case ContentType::kApplication: {
      ApplicationData a;
      QTRY(tls::read_opaque(r, a.data));
      v = std::move(a);
      return {};
    }
    case ContentType::kProposal: {
      Proposal p;
      QTRY(decode(r, p));
      v = std::move(p);
      return {};
    }
    case ContentType::kCommit: {
      Commit c;
      QTRY(decode(r, c));
      v = std::move(c);
      return {};
    }
  }
  return tls::undefined_enum();
}

void encode(ByteWriter& w, const FramedContent& v) {
  tls::write_opaque(w, v.group_id);
  w.u64be(v.epoch);
  encode(w, v.sender);
  tls::write_opaque(w, v.authenticated_data);
  // The type is derived from the content, so the tag written here always agrees with the body that
  // follows.
  tls::write_enum(w, v.type());
  encode_content_body(w, v.content);
}

Status decode(ByteReader& r, FramedContent& v) {
  QTRY(tls::read_opaque(r, v.group_id));
  QTRY(tls::read_u64(r, v.epoch));
  QTRY(decode(r, v.sender));
  QTRY(tls::read_opaque(r, v.authenticated_data));
  ContentType type{};
  QTRY(tls::read_enum(r, type, 1, 3));
  return decode_content_body(r, type, v.content);
}

void encode(ByteWriter& w, const FramedContentAuthData& v) {
  tls::write_opaque(w, v.signature);
  // decode_auth_data reads a tag exactly when the content is a commit, so encoded bytes only
  // decode back to the same value while the tag is present exactly for commits.
  if (v.confirmation_tag) tls::write_opaque(w, *v.confirmation_tag);
}

Status decode_auth_data(ByteReader& r, ContentType type, FramedContentAuthData& v) {
  QTRY(tls::read_opaque(r, v.signature));
  // Reset first so that a reused object does not keep a tag from an earlier commit.
  v.confirmation_tag.reset();
  if (type != ContentType::kCommit) return {};
  v.confirmation_tag.emplace();
  return tls::read_opaque(r, *v.confirmation_tag);
}

void encode(ByteWriter& w, const AuthenticatedContent& v) {
  tls::write_enum(w, v.wire_format);
  encode(w, v.content);
  encode(w, v.auth);
}

Status decode(ByteReader& r, AuthenticatedContent& v) {
  QTRY(tls::read_enum(r, v.wire_format, 1, 5));
  QTRY(decode(r, v.content));
  // The content must be decoded first, because its type tells decode_auth_data whether a
  // confirmation tag follows the signature.
  return decode_auth_data(r, v.content.type(), v.auth);
}

Result<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext* context) {
  ByteWriter w;
  w.u16be(1);  // mls10
  tls::write_enum(w, wire_format);
  encode(w, content);
  SenderType st = sender_type(content.sender);
  // External and new-member-proposal senders sign without the group context; the other two kinds
  // bind their signature to it.
  if (st == SenderType::kMember || st == SenderType::kNewMemberCommit) {
    // A missing context for such a sender goes to fatal instead of returning an error.
    if (!context) fatal("FramedContentTBS: member content signed without a group context");
    encode(w, *context);
  }
  // finish fails when a vector exceeds what its length prefix holds; that error is passed back
  // with a prefix naming the structure.
  auto tbs = tls::finish(w);
  if (!tbs.ok()) return std::move(tbs).error().wrap("FramedContentTBS: ");
  return tbs;
}

Result<Bytes> sign_framed_content(ByteView signature_private, WireFormat wire_format,
                                  const FramedContent& content, const GroupContext* context) {
  QTRY_ASSIGN(Bytes tbs, framed_content_tbs(wire_format, content, context));
  return sign_with_label(signature_private, "FramedContentTBS", tbs);
}

bool verify_framed_content(ByteView signature_public, WireFormat wire_format, const FramedContent& content,
                           const GroupContext* context, ByteView signature) {
  auto tbs = framed_content_tbs(wire_format, content, context);
  // If the to-be-signed bytes cannot be built, verification returns false rather than reporting an
  // error.
  return tbs.ok() && verify_with_label(signature_public, "FramedContentTBS", *tbs, signature);
}

Result<ProposalRef> proposal_ref(const AuthenticatedContent& content) {
  // The reference covers the whole AuthenticatedContent encoding, including the wire format and
  // the signature.
  QTRY_ASSIGN(Bytes encoded, tls::serialize(content));
  QTRY_ASSIGN(Bytes hash, ref_hash(kProposalRefLabel, encoded));
  auto ref = ProposalRef::from(hash);
  // ProposalRef::from refuses a hash of another length; that case goes to fatal.
  if (!ref) fatal("proposal reference of the wrong length");
  return *ref;
}

Result<Bytes> confirmed_transcript_hash_input(WireFormat wire_format, const FramedContent& content,
                                              ByteView signature) {
  ByteWriter w;
  // Unlike the TBS, this input has no version field, and the signature is passed in separately.
  tls::write_enum(w, wire_format);
  encode(w, content);
  tls::write_opaque(w, signature);
  return tls::finish(w);
}

}  // namespace quendrel::mls
