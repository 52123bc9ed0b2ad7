// Commit: the proposals it applies (inline or by reference) and an optional
// UpdatePath.
#pragma once

#include <array>
#include <compare>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/crypto/suite.h"
#include "mls/messages/proposal.h"
#include "mls/messages/update_path.h"

namespace quendrel::mls {

// A ProposalRef: RefHash("MLS 1.0 Proposal Reference", AuthenticatedContent),
// Nh bytes. A reference of any other length names no proposal of this suite
// and is refused when read, so a reference costs its bytes and no
// allocation.
struct ProposalRef {
  std::array<uint8_t, kHashSize> value{};

  ByteView view() const { return value; }
  // Nothing for bytes of another length.
  static std::optional<ProposalRef> from(ByteView bytes);
  friend auto operator<=>(const ProposalRef&, const ProposalRef&) = default;
};
void encode(ByteWriter& w, const ProposalRef& v);
Status decode(ByteReader& r, ProposalRef& v);

struct ProposalOrRef {
  // A proposal by value sits behind a pointer (it is never changed once
  // read), so that a list of references costs little more than the
  // references themselves.
  std::variant<std::shared_ptr<const Proposal>, ProposalRef> value;

  ProposalOrRef() = default;
  ProposalOrRef(Proposal p) : value(std::make_shared<const Proposal>(std::move(p))) {}  // NOLINT
  ProposalOrRef(ProposalRef r) : value(r) {}                                           // NOLINT

  ProposalOrRefType type() const { return static_cast<ProposalOrRefType>(value.index() + 1); }
  const Proposal* proposal() const;
  const ProposalRef* reference() const { return std::get_if<ProposalRef>(&value); }
  friend bool operator==(const ProposalOrRef& a, const ProposalOrRef& b);
};
void encode(ByteWriter& w, const ProposalOrRef& v);
Status decode(ByteReader& r, ProposalOrRef& v);

// More than kMaxProposalsByValue proposals by value, or kMaxProposalsPerCommit
// in all, are refused while reading, before any is kept.
struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  friend bool operator==(const Commit&, const Commit&) = default;
};
void encode(ByteWriter& w, const Commit& v);
Status decode(ByteReader& r, Commit& v);

}  // namespace quendrel::mls
