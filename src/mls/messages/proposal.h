// The proposals a member or outsider can make, and the pre-shared key id
// that PreSharedKey proposals and GroupSecrets carry.
#pragma once

#include <cstdint>
#include <variant>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/enums.h"
#include "mls/messages/extension.h"
#include "mls/messages/key_package.h"
#include "mls/messages/leaf_node.h"

namespace quendrel::mls {

struct PreSharedKeyID {
  PskType type = PskType::kExternal;
  Bytes psk_id;  // kExternal
  ResumptionPskUsage usage = ResumptionPskUsage::kApplication;  // kResumption
  Bytes psk_group_id;                                             // kResumption
  uint64_t psk_epoch = 0;                                         // kResumption
  Bytes psk_nonce;
  friend bool operator==(const PreSharedKeyID&, const PreSharedKeyID&) = default;
};
void encode(ByteWriter& w, const PreSharedKeyID& v);
Status decode(ByteReader& r, PreSharedKeyID& v);

struct Add {
  KeyPackage key_package;
  friend bool operator==(const Add&, const Add&) = default;
};
struct Update {
  LeafNode leaf_node;
  friend bool operator==(const Update&, const Update&) = default;
};
struct Remove {
  uint32_t removed = 0;  // leaf index
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct PreSharedKey {
  PreSharedKeyID psk;
  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};
struct ReInit {
  Bytes group_id;
  uint16_t version = 1;
  uint16_t cipher_suite = 0;
  ExtensionList extensions;
  friend bool operator==(const ReInit&, const ReInit&) = default;
};
struct ExternalInit {
  Bytes kem_output;
  friend bool operator==(const ExternalInit&, const ExternalInit&) = default;
};
struct GroupContextExtensions {
  ExtensionList extensions;
  friend bool operator==(const GroupContextExtensions&, const GroupContextExtensions&) = default;
};

void encode(ByteWriter& w, const Add& v);
Status decode(ByteReader& r, Add& v);
void encode(ByteWriter& w, const Update& v);
Status decode(ByteReader& r, Update& v);
void encode(ByteWriter& w, const Remove& v);
Status decode(ByteReader& r, Remove& v);
void encode(ByteWriter& w, const PreSharedKey& v);
Status decode(ByteReader& r, PreSharedKey& v);
void encode(ByteWriter& w, const ReInit& v);
Status decode(ByteReader& r, ReInit& v);
void encode(ByteWriter& w, const ExternalInit& v);
Status decode(ByteReader& r, ExternalInit& v);
void encode(ByteWriter& w, const GroupContextExtensions& v);
Status decode(ByteReader& r, GroupContextExtensions& v);

// The alternatives are in ProposalType order: index + 1 is the wire type.
struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> body;

  ProposalType type() const { return static_cast<ProposalType>(body.index() + 1); }
  friend bool operator==(const Proposal&, const Proposal&) = default;
};
void encode(ByteWriter& w, const Proposal& v);
Status decode(ByteReader& r, Proposal& v);

// The heap bytes a proposal holds beyond its own object: every list and
// byte string in it, each block rounded as a malloc-style allocator rounds
// it (16-byte steps over an 8-byte header, at least 32 bytes). A decoded
// proposal can hold several times its encoded size (an empty extension is 3
// bytes encoded and 32 held), so what keeps proposals counts this.
size_t heap_size(const Proposal& v);

}  // namespace quendrel::mls
