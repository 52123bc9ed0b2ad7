// FramedContent (the content of a handshake or application message before
// protection), who sent it, and its authentication data; plus the derived
// structures signatures and hashes are computed over.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/commit.h"
#include "mls/messages/enums.h"
#include "mls/messages/group_context.h"
#include "mls/messages/proposal.h"

namespace quendrel::mls {

struct SenderMember {
  uint32_t leaf_index = 0;
  friend bool operator==(const SenderMember&, const SenderMember&) = default;
};
struct SenderExternal {
  uint32_t sender_index = 0;  // into the group's external_senders extension
  friend bool operator==(const SenderExternal&, const SenderExternal&) = default;
};
struct SenderNewMemberProposal {
  friend bool operator==(const SenderNewMemberProposal&, const SenderNewMemberProposal&) = default;
};
struct SenderNewMemberCommit {
  friend bool operator==(const SenderNewMemberCommit&, const SenderNewMemberCommit&) = default;
};

// Alternatives in SenderType order: index + 1 is the wire type.
using Sender = std::variant<SenderMember, SenderExternal, SenderNewMemberProposal, SenderNewMemberCommit>;
inline SenderType sender_type(const Sender& s) { return static_cast<SenderType>(s.index() + 1); }
void encode(ByteWriter& w, const Sender& v);
Status decode(ByteReader& r, Sender& v);

struct ApplicationData {
  Bytes data;
  friend bool operator==(const ApplicationData&, const ApplicationData&) = default;
};

// Alternatives in ContentType order: index + 1 is the wire type.
using Content = std::variant<ApplicationData, Proposal, Commit>;
inline ContentType content_type(const Content& c) { return static_cast<ContentType>(c.index() + 1); }
// The content body alone, as it follows content_type on the wire and as
// PrivateMessageContent starts.
void encode_content_body(ByteWriter& w, const Content& v);
Status decode_content_body(ByteReader& r, ContentType type, Content& v);

struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;

  ContentType type() const { return content_type(content); }
  friend bool operator==(const FramedContent&, const FramedContent&) = default;
};
void encode(ByteWriter& w, const FramedContent& v);
Status decode(ByteReader& r, FramedContent& v);

// FramedContentAuthData: the confirmation tag is present exactly for commits.
struct FramedContentAuthData {
  Bytes signature;
  std::optional<Bytes> confirmation_tag;
  friend bool operator==(const FramedContentAuthData&, const FramedContentAuthData&) = default;
};
void encode(ByteWriter& w, const FramedContentAuthData& v);
// Reads the fields that `type` calls for.
Status decode_auth_data(ByteReader& r, ContentType type, FramedContentAuthData& v);

// AuthenticatedContent: what proposal references and the confirmed
// transcript hash are computed over.
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::kPublicMessage;
  FramedContent content;
  FramedContentAuthData auth;
  friend bool operator==(const AuthenticatedContent&, const AuthenticatedContent&) = default;
};
void encode(ByteWriter& w, const AuthenticatedContent& v);
Status decode(ByteReader& r, AuthenticatedContent& v);

// FramedContentTBS. The group context enters for member and new-member-
// commit senders; pass it whenever it is known, it is ignored otherwise.
// Content with a vector longer than a prefix holds (a commit carrying a
// host's key package near 2^30 bytes) is refused.
Result<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                 const GroupContext* context);
// Signs under "FramedContentTBS".
Result<Bytes> sign_framed_content(ByteView signature_private, WireFormat wire_format,
                                  const FramedContent& content, const GroupContext* context);
bool verify_framed_content(ByteView signature_public, WireFormat wire_format, const FramedContent& content,
                           const GroupContext* context, ByteView signature);

// ProposalRef of a proposal sent as `content` (an AuthenticatedContent).
Result<ProposalRef> proposal_ref(const AuthenticatedContent& content);

// ConfirmedTranscriptHashInput: wire_format, content, signature.
Result<Bytes> confirmed_transcript_hash_input(WireFormat wire_format, const FramedContent& content,
                                              ByteView signature);

}  // namespace quendrel::mls
