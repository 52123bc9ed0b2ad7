/*
 * Reads and writes a Commit's parts in TLS form: a ProposalRef of exactly kHashSize bytes, a
 * ProposalOrRef as a one-byte type followed by a proposal or a reference, and a Commit as a vector
 * of these plus an optional UpdatePath. While a Commit is decoded, its entries are counted in
 * total and by value.
 */
#include "mls/messages/commit.h"

#include <algorithm>

#include "mls/limits.h"
#include "mls/tls/codec.h"

namespace quendrel::mls {

std::optional<ProposalRef> ProposalRef::from(ByteView bytes) {
  ProposalRef r;
  // Any other length is refused here, so the fixed array is always filled completely.
  if (bytes.size() != r.value.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), r.value.begin());
  return r;
}

void encode(ByteWriter& w, const ProposalRef& v) { tls::write_opaque(w, v.view()); }

Status decode(ByteReader& r, ProposalRef& v) {
  ByteView bytes;
  QTRY(tls::read_opaque_view(r, bytes));
  auto ref = ProposalRef::from(bytes);
  if (!ref) return make_error("proposal reference of the wrong length");
  v = *ref;
  return {};
}

const Proposal* ProposalOrRef::proposal() const {
  const auto* p = std::get_if<std::shared_ptr<const Proposal>>(&value);
  return p ? p->get() : nullptr;
}

bool operator==(const ProposalOrRef& a, const ProposalOrRef& b) {
  if (a.type() != b.type()) return false;
  // Proposals by value are compared by their content, not by the shared pointer.
  if (const Proposal* p = a.proposal()) return *p == *b.proposal();
  return *a.reference() == *b.reference();
}

void encode(ByteWriter& w, const ProposalOrRef& v) {
  tls::write_enum(w, v.type());
  if (const Proposal* p = v.proposal()) {
    encode(w, *p);
  } else {
    encode(w, *v.reference());
  }
}

Status decode(ByteReader& r, ProposalOrRef& v) {
  ProposalOrRefType type{};
  // Only 1 (proposal) and 2 (reference) are accepted, the same values that type() derives from the
  // variant's index.
  QTRY(tls::read_enum(r, type, 1, 2));
  if (type == ProposalOrRefType::kProposal) {
    Proposal p;
    QTRY(decode(r, p));
    v = ProposalOrRef(std::move(p));
  } else {
    ProposalRef ref;
    QTRY(decode(r, ref));
    v = ProposalOrRef(ref);
  }
  return {};
}

void encode(ByteWriter& w, const Commit& v) {
  tls::write_vector_of(w, v.proposals, [](ByteWriter& w2, const ProposalOrRef& p) { encode(w2, p); });
  tls::write_optional(w, v.path);
}

Status decode(ByteReader& r, Commit& v) {
  // Counts proposals by value as each entry is read: the 1024th passes and the 1025th stops the
  // read.
  size_t by_value = 0;
  QTRY(tls::read_vector_of(
      r, v.proposals, [](ByteReader& r2, ProposalOrRef& p) { return decode(r2, p); }, kMaxProposalsPerCommit,
      kTooManyProposals, [&by_value](const ProposalOrRef& p) -> Status {
        if (p.proposal() && ++by_value > kMaxProposalsByValue) {
          return make_error(std::string(kTooManyProposalsByValue));
        }
        return {};
      }));
  return tls::read_optional(r, v.path);
}

}  // namespace quendrel::mls
