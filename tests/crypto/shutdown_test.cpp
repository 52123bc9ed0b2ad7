// A libcrypto call that cannot fail while libcrypto is whole ends the
// process; when libcrypto was shut down under it (OPENSSL_cleanup racing a
// call), the text says so rather than blaming the call. Most calls made
// after the shutdown has finished crash inside libcrypto before they can
// fail, so the shutdown is made first and the fatal path is taken directly.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "crypto/crypto.h"

namespace quendrel::crypto {
namespace {

TEST(LibcryptoShutdown, FatalTextNamesTheShutdown) {
  EXPECT_DEATH(
      {
        OPENSSL_cleanup();
        libcrypto_fatal("digest failed");
      },
      "^quendrel: fatal: digest failed: libcrypto was shut down before this call");
}

TEST(LibcryptoShutdown, FatalTextOfAWholeLibcryptoStaysPlain) {
  EXPECT_DEATH(libcrypto_fatal("digest failed"), "^quendrel: fatal: digest failed\n$");
}

}  // namespace
}  // namespace quendrel::crypto
