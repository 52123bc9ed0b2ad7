// Where the test vectors live: $QUENDREL_TESTDATA, else tests/vectors in
// the checkout.
#pragma once

#include <string>

#include "common/bytes.h"

namespace quendrel::testing {

std::string testdata_dir();
// The whole file at testdata_dir()/relative; fails the calling test if absent.
std::string read_testdata(const std::string& relative);
// Hex text to bytes; fails the calling test on bad hex.
Bytes hex(const std::string& text);

}  // namespace quendrel::testing
