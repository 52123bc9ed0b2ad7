// The labelled derivations, signatures and hashes that RFC 9420 builds on:
// every label is prefixed with "MLS 1.0 " and bound into the input, so that
// no value derived or signed for one purpose is valid for another.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"

namespace quendrel::mls {

// ExpandWithLabel(secret, label, context, length). Callers inside the
// library ask only for suite-sized outputs, with fixed labels (or an
// exporter label within kMaxExportLabel) and contexts that a vector holds:
// fixed-size ones, a GroupContext within kMaxGroupContextBytes
// (encode_group_context) or a PSK label within a vector
// (derive_psk_secret). Anything else is a broken invariant.
SecretBytes expand_with_label(ByteView secret, ByteView label, ByteView context, size_t length);
inline SecretBytes expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                     size_t length) {
  return expand_with_label(secret, as_bytes(label), context, length);
}

// DeriveSecret(secret, label): ExpandWithLabel with an empty context and Nh.
SecretBytes derive_secret(ByteView secret, ByteView label);
inline SecretBytes derive_secret(ByteView secret, std::string_view label) {
  return derive_secret(secret, as_bytes(label));
}

// DeriveTreeSecret(secret, label, generation, length).
SecretBytes derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                               size_t length);

// SignWithLabel / VerifyWithLabel over Ed25519 (32-byte seed private key).
// Signing fails on a private key of the wrong size and on content longer
// than 2^30 - 1 bytes, which no signature covers; such content never
// verifies.
Result<Bytes> sign_with_label(ByteView private_key, std::string_view label, ByteView content);
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                       ByteView signature);

// RefHash(label, value); the label is used as given ("MLS 1.0 KeyPackage
// Reference", "MLS 1.0 Proposal Reference"). A value longer than a vector
// holds has no reference (tls::kVectorTooLong).
Result<Bytes> ref_hash(std::string_view label, ByteView value);

inline constexpr std::string_view kKeyPackageRefLabel = "MLS 1.0 KeyPackage Reference";
inline constexpr std::string_view kProposalRefLabel = "MLS 1.0 Proposal Reference";

// MLS-Exporter(label, context, length) from an epoch's exporter_secret. The
// label is raw bytes (hosts pass their own) and enters a vector behind
// "MLS 1.0 ", so labels longer than kMaxExportLabel are refused; the context
// is hashed first and may be any length. Lengths above 65,535 are refused,
// as is anything HKDF-SHA256 cannot expand to (above 8,160 bytes).
Result<SecretBytes> mls_export(ByteView exporter_secret, ByteView label, ByteView context,
                               size_t length);

inline constexpr size_t kMaxExportLength = 65535;
inline constexpr size_t kMaxExportLabel = (size_t{1} << 30) - 1 - 8;

}  // namespace quendrel::mls
