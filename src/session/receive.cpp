// Joining by Welcome and processing what other members send. A received
// commit is only staged here; it takes effect when merge_staged runs.
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "mls/crypto/suite.h"
#include "mls/group/config.h"
#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"
#include "session/mls_session.h"

namespace quendrel::session {

namespace {

// Names the kind of a message that came where another was due; the name
// leads so a host can tell the kinds apart.
std::string describe(mls::WireFormat format) {
  switch (format) {
    case mls::WireFormat::kPublicMessage:
      return "PublicMessage (wire format 1)";
    case mls::WireFormat::kPrivateMessage:
      return "PrivateMessage (wire format 2)";
    case mls::WireFormat::kWelcome:
      return "Welcome (wire format 3)";
    case mls::WireFormat::kGroupInfo:
      return "GroupInfo (wire format 4)";
    case mls::WireFormat::kKeyPackage:
      return "KeyPackage (wire format 5)";
  }
  return "unknown message";
}

}  // namespace

Status MlsSession::accept_welcome(ByteView bytes) {
  // The wire format alone rules out every other kind of message, before its
  // body is read.
  auto header = mls::peek_header(bytes);
  if (!header.ok()) return fail(step_error("welcome parse: ", header.error()));
  if (header->wire_format != mls::WireFormat::kWelcome) {
    return fail(MlsSessionError::message("expected welcome, got " + describe(header->wire_format)));
  }
  if (header->version != mls::kProtocolVersion) {
    return fail(step_error("staged: ", make_error(std::string(mls::kUnsupportedVersionText))));
  }
  auto message = mls::tls::deserialize<mls::MLSMessage>(bytes);
  if (!message.ok()) return fail(step_error("welcome parse: ", message.error()));
  // The tree must come inside the Welcome's GroupInfo: no tree of our own.
  auto joined = mls::Group::join(store_, std::get<mls::Welcome>(std::move(message->message)), mls::GroupConfig{});
  if (!joined.ok()) return fail(step_error("staged: ", joined.error()));

  // The group left behind goes whole: its records (secrets, key pairs) are
  // erased, and the store wipes them, so that no later state blob carries
  // them. A Welcome back into the same group keeps the records the joined
  // group holds under the same keys.
  std::vector<Bytes> left = group_.record_keys();
  group_ = std::move(*joined);
  std::vector<Bytes> kept = group_.record_keys();
  std::sort(kept.begin(), kept.end(), mls::BytesLess());
  for (const Bytes& key : left) {
    if (!std::binary_search(kept.begin(), kept.end(), key, mls::BytesLess())) store_->erase(key);
  }
  // The joined group may even carry the old one's epoch number.
  frame_keys_.wipe();
  // A commit staged against the previous group must never reach the new one.
  pending_received_commit_.reset();
  return {};
}

Result<ProcessedKind> MlsSession::process_message(ByteView bytes) {
  // What the header rules out (another kind of message, group or epoch, a
  // sender that may not send this in the clear) is refused before the body
  // is read, so an unauthenticated body costs nothing.
  auto header = mls::peek_header(bytes);
  if (!header.ok()) return fail(step_error("msg parse: ", header.error()));
  auto format = header->wire_format;
  if (format != mls::WireFormat::kPublicMessage && format != mls::WireFormat::kPrivateMessage) {
    return fail(MlsSessionError::message("expected protocol message, got " + describe(format)));
  }
  Status screened = group_.screen(*header);
  if (!screened.ok()) return fail(step_error("process: ", screened.error()));
  // A second commit has no place while one is held, and its content type
  // is in the clear: refused before anything is decrypted, it costs nothing
  // and spends no key, so the same commit can still be processed once the
  // held one is cleared.
  if (header->content_type == mls::ContentType::kCommit && pending_received_commit_) {
    return fail(MlsSessionError::transition_in_progress());
  }
  auto message = mls::tls::deserialize<mls::MLSMessage>(bytes);
  if (!message.ok()) return fail(step_error("msg parse: ", message.error()));

  auto processed = group_.process_message(std::move(*message));
  if (!processed.ok()) return fail(step_error("process: ", processed.error()));

  if (processed->application_data) return ProcessedKind::kApplication;
  if (processed->proposal) {
    if (std::holds_alternative<mls::SenderNewMemberProposal>(processed->sender)) {
      return ProcessedKind::kExternalJoinProposal;
    }
    return ProcessedKind::kProposal;
  }
  if (!processed->staged_commit) fatal("processed message without content");
  pending_received_commit_ = std::move(*processed->staged_commit);
  return ProcessedKind::kCommitHeld;
}

}  // namespace quendrel::session
