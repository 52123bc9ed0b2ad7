// The failures of media encryption and decryption, each already in the text
// that the host reads back.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace quendrel::sframe {

// group_error is the whole text of the group's failure.
Error mls_export_failed(const Error& group_error);
Error encrypt_failed();
Error decrypt_failed();
Error invalid_header(std::string_view codec_text);
Error replay_detected(uint64_t kid, uint64_t ctr);
Error counter_exhausted(uint64_t kid);
Error unknown_kid(uint64_t kid);
// An encryptor asked for under a session of another epoch than its group's.
Error epoch_mismatch(uint64_t group_epoch, uint64_t session_epoch);

}  // namespace quendrel::sframe
