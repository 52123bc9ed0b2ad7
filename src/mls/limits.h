// The bounds on what a peer can make a member hold. Each one answers an
// input that cost memory or time out of proportion to its size; hosts find
// the figures beside the C functions in quendrel.h and in the README.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quendrel::mls {

// Leaves a group's ratchet tree may have, and so members a group may have.
// A tree therefore has at most 2 * 32768 - 1 nodes, and a direct path at
// most 15 parents. A tree of blank nodes costs one byte per node on the wire
// and a pointer's worth in memory, so this keeps a forged tree small.
inline constexpr uint32_t kMaxGroupSize = uint32_t{1} << 15;
inline constexpr uint32_t kMaxTreeNodes = 2 * kMaxGroupSize - 1;
inline constexpr uint32_t kMaxTreeDepth = 15;
static_assert(uint32_t{1} << kMaxTreeDepth == kMaxGroupSize);
inline constexpr std::string_view kTreeTooLarge = "ratchet tree too large";
inline constexpr std::string_view kGroupFull = "the group is full";
inline constexpr std::string_view kPathTooLong = "update path longer than the largest tree's direct path";
inline constexpr std::string_view kTooManyPathCiphertexts = "more path secret ciphertexts than a group has members";

// The longest TLS vector there is (a 30-bit length). A group's state must
// always fit the vectors that carry it: a GroupInfo holds the whole ratchet
// tree in one extension and the GroupContext beside it, and travels
// encrypted in one vector of a Welcome; every member's signature covers the
// GroupContext. State that passed what a vector holds ended the process
// today, and state near it would leave the group unable to commit or
// invite, so a group takes in no tree and no GroupContext beyond the bounds
// below: a commit (received or made), a Welcome and a restored state that
// would pass one are refused.
inline constexpr uint64_t kMaxVectorBytes = (uint64_t{1} << 30) - 1;

// The encoded GroupContext (group id and extensions included). Honest ones
// hold a few hundred bytes; every signed message covers it, so it is kept
// far below what a vector holds.
inline constexpr uint64_t kMaxGroupContextBytes = uint64_t{1} << 20;
inline constexpr std::string_view kGroupContextTooLong = "GroupContext longer than 1048576 bytes";

// The encoded ratchet tree, counted with a presence byte for every node up
// to the full width, blank ones included, and a 4-byte length prefix: the
// vector holds it with the GroupContext and what a GroupInfo and a Welcome
// add around them (kGroupInfoOverhead), 1 MiB to spare.
inline constexpr uint64_t kMaxTreeBytes = (uint64_t{1} << 30) - (uint64_t{1} << 21);
inline constexpr std::string_view kTreeTooLong = "ratchet tree longer than 1071644672 bytes";
// Around the tree and the GroupContext: the extension list's prefix (4),
// the ratchet_tree extension's type and prefix (2 + 4), the confirmation
// tag (1 + 32), the signer (4), the signature (1 + 64), and the AEAD tag of
// the Welcome's encrypted_group_info (16).
inline constexpr uint64_t kGroupInfoOverhead = 4 + 2 + 4 + 33 + 4 + 65 + 16;
static_assert(kMaxTreeBytes + kMaxGroupContextBytes + kGroupInfoOverhead <= kMaxVectorBytes);
// The texts name the figures.
static_assert(kMaxGroupContextBytes == 1048576 && kMaxTreeBytes == 1071644672);

// Entries of one extension list (a leaf node's, a key package's, a
// GroupInfo's, a GroupContext's, a GroupContextExtensions or ReInit
// proposal's). Leaves made here carry none; peers add a few GREASE entries.
// A list is refused while it is read, once it passes the bound: an empty
// extension is 3 bytes on the wire and 32 in memory, so a list of them held
// whole cost more than 10 bytes per byte of message before any check.
inline constexpr size_t kMaxExtensionsPerList = 256;
// Entries of one capabilities list (versions, cipher suites, extension,
// proposal and credential types) and of one required_capabilities list,
// refused as they are read too. Honest lists name what an implementation
// speaks, a few dozen at most with GREASE values.
inline constexpr size_t kMaxCapabilityEntries = 256;
// The texts name the figures.
static_assert(kMaxExtensionsPerList == 256 && kMaxCapabilityEntries == 256);
inline constexpr std::string_view kTooManyLeafExtensions = "leaf lists more than 256 extensions";
inline constexpr std::string_view kTooManyKeyPackageExtensions = "key package lists more than 256 extensions";
inline constexpr std::string_view kTooManyGroupInfoExtensions = "GroupInfo lists more than 256 extensions";
// A GroupContext's list, and the lists of the proposals that make one
// (GroupContextExtensions, ReInit).
inline constexpr std::string_view kTooManyContextExtensions = "group context lists more than 256 extensions";
inline constexpr std::string_view kTooManyCapabilityEntries = "leaf capabilities list more than 256 entries";
// Within "required capabilities: ".
inline constexpr std::string_view kTooManyRequiredCapabilities = "a list holds more than 256 entries";

// Longest total lifetime (not_after - not_before, in seconds) of a leaf node
// that comes from a key package: 90 days. The library's own key packages and
// a new group's own leaf run from an hour before creation to 84 days after.
inline constexpr uint64_t kMaxLeafLifetime = 90ull * 24 * 3600;

// Proposals of other members kept in one epoch for commits that name them by
// reference, in count and in the memory they hold: each decoded proposal,
// its stored record and the bookkeeping around them. An honest epoch sees a
// few (an Update or Remove per member that asks for one). A queued proposal
// costs about 1 KiB however small it is, so 4096 small ones hold about
// 4 MiB; the bytes bound is twice that, so that the count bounds small
// proposals and the bytes large ones (a proposal's decoded form and its
// record each hold its bytes).
inline constexpr size_t kMaxQueuedProposals = 4096;
inline constexpr size_t kMaxQueuedProposalBytes = size_t{8} << 20;
inline constexpr std::string_view kProposalQueueFull = "the proposal queue of this epoch is full";

// Proposals one commit may carry by value. A proposal by value costs a few
// hundred bytes in memory however few bytes it has on the wire, so a list of
// small ones is bounded; a reference costs its 32 bytes, and a commit can
// name only proposals the epoch's queue holds. So a commit carries at most
// kMaxQueuedProposals + 1024 proposals in all. A list of empty references
// was the cheapest way to make a receiver hold hundreds of bytes per byte of
// message. The entries of a Welcome (one per member a commit adds) and the
// PSKs of its GroupSecrets (one per PreSharedKey proposal) are bounded by
// the commit's whole count too.
inline constexpr size_t kMaxProposalsByValue = 1024;
inline constexpr size_t kMaxProposalsPerCommit = kMaxQueuedProposals + kMaxProposalsByValue;
// The texts name the figures.
static_assert(kMaxProposalsByValue == 1024 && kMaxProposalsPerCommit == 5120);
inline constexpr std::string_view kTooManyProposalsByValue = "more than 1024 proposals by value in one commit";
inline constexpr std::string_view kTooManyProposals = "more than 5120 proposals in one commit";
inline constexpr std::string_view kTooManyWelcomeEntries = "more than 5120 entries in a Welcome";
inline constexpr std::string_view kTooManyPsks = "more than 5120 PSKs";

}  // namespace quendrel::mls
