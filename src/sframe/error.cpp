/*
 * Builds the fixed-text errors of SFrame encryption and decryption. KIDs are printed in hex;
 * counters and epochs are printed in decimal.
 */
#include "sframe/error.h"

#include <cinttypes>
#include <cstdio>
#include <string>

namespace quendrel::sframe {
namespace {

// "0x" and lower-case digits without leading zeros; 0 is "0x0".
std::string hex_kid(uint64_t kid) {
  // Enough for "0x", the at most 16 hex digits of a 64-bit value, and the terminator. For example,
  // KID 0x50003 prints as "0x50003".
  char buf[2 + 16 + 1];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, kid);
  return buf;
}

}  // namespace

// The group's whole text follows the prefix unchanged.
Error mls_export_failed(const Error& group_error) { return group_error.wrap("MLS export failed: "); }

Error encrypt_failed() { return make_error("AEAD encryption failed"); }

Error decrypt_failed() { return make_error("AEAD decryption failed"); }

Error invalid_header(std::string_view codec_text) {
  return make_error("invalid SFrame header: " + std::string(codec_text));
}

// Here the KID is printed in decimal, unlike in counter_exhausted and unknown_kid.
Error replay_detected(uint64_t kid, uint64_t ctr) {
  return make_error("replay detected: KID=" + std::to_string(kid) + " CTR=" + std::to_string(ctr));
}

Error counter_exhausted(uint64_t kid) {
  return make_error("counter exhausted for KID " + hex_kid(kid) + ": rotate the epoch");
}

Error unknown_kid(uint64_t kid) {
  return make_error("unknown KID " + hex_kid(kid) + ": epoch or sender not registered");
}

Error epoch_mismatch(uint64_t group_epoch, uint64_t session_epoch) {
  return make_error("group in epoch " + std::to_string(group_epoch) + ", SFrame session of epoch " +
                    std::to_string(session_epoch) + ": make encryptors under a session of the group's epoch");
}

}  // namespace quendrel::sframe
