// Welcome and the GroupSecrets it carries to each new member.
#pragma once

#include <optional>
#include <vector>

#include "common/byte_reader.h"
#include "common/byte_writer.h"
#include "common/bytes.h"
#include "common/result.h"
#include "mls/messages/proposal.h"
#include "mls/messages/update_path.h"

namespace quendrel::mls {

struct PathSecret {
  SecretBytes path_secret;
};
void encode(ByteWriter& w, const PathSecret& v);
Status decode(ByteReader& r, PathSecret& v);

// The plaintext of an encrypted_group_secrets entry. Its serialised form
// holds the joiner secret: keep it in SecretBytes (see
// serialize_group_secrets).
// At most kMaxProposalsPerCommit PSKs (one per PreSharedKey proposal).
struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyID> psks;
};
void encode(ByteWriter& w, const GroupSecrets& v);
Status decode(ByteReader& r, GroupSecrets& v);
Result<SecretBytes> serialize_group_secrets(const GroupSecrets& v);

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HPKECiphertext encrypted_group_secrets;
  friend bool operator==(const EncryptedGroupSecrets&, const EncryptedGroupSecrets&) = default;
};
void encode(ByteWriter& w, const EncryptedGroupSecrets& v);
Status decode(ByteReader& r, EncryptedGroupSecrets& v);

// At most kMaxProposalsPerCommit entries (one per member a commit adds).
struct Welcome {
  uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
void encode(ByteWriter& w, const Welcome& v);
Status decode(ByteReader& r, Welcome& v);

}  // namespace quendrel::mls
