/*
 * Loads test vectors for tests, reporting a missing file or bad hex as a non-fatal gtest failure.
 */
#include "support/testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quendrel::testing {

std::string testdata_dir() {
  const char* env = std::getenv("QUENDREL_TESTDATA");
  // An empty variable counts as unset, so the built-in default applies.
  if (env && *env) return env;
  return QUENDREL_TESTDATA_DEFAULT;
}

std::string read_testdata(const std::string& relative) {
  std::string path = testdata_dir() + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Non-fatal, so the test runs on with empty contents.
    ADD_FAILURE() << "cannot open test data " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes hex(const std::string& text) {
  bool ok = false;
  Bytes b = from_hex(text, &ok);
  // Only the first 40 characters are quoted; the bytes are still returned.
  if (!ok) ADD_FAILURE() << "bad hex in test data: " << text.substr(0, 40);
  return b;
}

}  // namespace quendrel::testing
