// The enumerations of the MLS wire format with their wire widths. Values
// outside the defined range are refused on decoding ("undefined enumeration
// value"); extension types are open-ended and stay plain integers.
#pragma once

#include <cstdint>

namespace quendrel::mls {

enum class WireFormat : uint16_t {
  kPublicMessage = 1,
  kPrivateMessage = 2,
  kWelcome = 3,
  kGroupInfo = 4,
  kKeyPackage = 5,
};

enum class CredentialType : uint16_t { kBasic = 1, kX509 = 2 };

enum class LeafNodeSource : uint8_t { kKeyPackage = 1, kUpdate = 2, kCommit = 3 };

enum class NodeType : uint8_t { kLeaf = 1, kParent = 2 };

enum class ProposalType : uint16_t {
  kAdd = 1,
  kUpdate = 2,
  kRemove = 3,
  kPreSharedKey = 4,
  kReInit = 5,
  kExternalInit = 6,
  kGroupContextExtensions = 7,
};

enum class ProposalOrRefType : uint8_t { kProposal = 1, kReference = 2 };

enum class SenderType : uint8_t {
  kMember = 1,
  kExternal = 2,
  kNewMemberProposal = 3,
  kNewMemberCommit = 4,
};

enum class ContentType : uint8_t { kApplication = 1, kProposal = 2, kCommit = 3 };

enum class PskType : uint8_t { kExternal = 1, kResumption = 2 };

enum class ResumptionPskUsage : uint8_t { kApplication = 1, kReInit = 2, kBranch = 3 };

// Extension types of RFC 9420 (the wire field is an open uint16).
namespace extension_type {
inline constexpr uint16_t kApplicationId = 1;
inline constexpr uint16_t kRatchetTree = 2;
inline constexpr uint16_t kRequiredCapabilities = 3;
inline constexpr uint16_t kExternalPub = 4;
inline constexpr uint16_t kExternalSenders = 5;
}  // namespace extension_type

}  // namespace quendrel::mls
