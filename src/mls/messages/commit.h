// Commit: the proposals it applies (inline or by reference) and an optional
// UpdatePath.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/proposal.h"
#include "mls/messages/update_path.h"

namespace quendrel::mls {

// A ProposalRef: RefHash("MLS 1.0 Proposal Reference", AuthenticatedContent).
struct ProposalRef {
  Bytes value;
  friend bool operator==(const ProposalRef&, const ProposalRef&) = default;
};

struct ProposalOrRef {
  std::variant<Proposal, ProposalRef> value;

  ProposalOrRefType type() const { return static_cast<ProposalOrRefType>(value.index() + 1); }
  const Proposal* proposal() const { return std::get_if<Proposal>(&value); }
  const ProposalRef* reference() const { return std::get_if<ProposalRef>(&value); }
  friend bool operator==(const ProposalOrRef&, const ProposalOrRef&) = default;
};
void encode(ByteWriter& w, const ProposalOrRef& v);
Status decode(ByteReader& r, ProposalOrRef& v);

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  friend bool operator==(const Commit&, const Commit&) = default;
};
void encode(ByteWriter& w, const Commit& v);
Status decode(ByteReader& r, Commit& v);

}  // namespace quendrel::mls
