#include "mls/messages/commit.h"

#include "mls/tls/codec.h"

namespace quendrel::mls {

void encode(ByteWriter& w, const ProposalOrRef& v) {
  tls::write_enum(w, v.type());
  if (const Proposal* p = v.proposal()) {
    encode(w, *p);
  } else {
    tls::write_opaque(w, v.reference()->value);
  }
}

Status decode(ByteReader& r, ProposalOrRef& v) {
  ProposalOrRefType type{};
  QTRY(tls::read_enum(r, type, 1, 2));
  if (type == ProposalOrRefType::kProposal) {
    Proposal p;
    QTRY(decode(r, p));
    v.value = std::move(p);
  } else {
    ProposalRef ref;
    QTRY(tls::read_opaque(r, ref.value));
    v.value = std::move(ref);
  }
  return {};
}

void encode(ByteWriter& w, const Commit& v) {
  tls::write_vector_of(w, v.proposals, [](ByteWriter& w2, const ProposalOrRef& p) { encode(w2, p); });
  tls::write_optional(w, v.path);
}

Status decode(ByteReader& r, Commit& v) {
  QTRY(tls::read_vector_of(r, v.proposals, [](ByteReader& r2, ProposalOrRef& p) { return decode(r2, p); }));
  return tls::read_optional(r, v.path);
}

}  // namespace quendrel::mls
