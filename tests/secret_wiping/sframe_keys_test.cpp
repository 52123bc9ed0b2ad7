// An SFrame session keeps the key and salt of every KID it derived, for
// frames that opened and for forged ones alike, and keeps the keys of its
// most recent senders in cipher contexts. All of them are wiped before their
// memory is freed: when a context leaves the cache, and when the session
// goes.
#include <gtest/gtest.h>

#include <vector>

#include "sframe/encryptor.h"
#include "sframe/header.h"
#include "sframe/session.h"
#include "support/freed_block_log.h"

namespace quendrel::sframe {
namespace {

using quendrel::testing::FreedBlocks;

TEST(SFrameSecretWiping, KeptKeysAndSaltsAreWipedWithTheSession) {
  constexpr uint64_t kEpoch = 7;
  // AES-256 keys: 32 bytes, like every other secret these programs look for.
  const CipherSuite suite = *cipher_suite(kAes256GcmSha512);
  const SecretBytes base(Bytes(kBaseKeySize, 0x3C));
  // Senders 1 to 3 send genuine frames; 4 to 6 are named only by forgeries.
  std::vector<KidKey> keys;
  std::vector<Bytes> genuine, forged;
  for (uint32_t sender = 1; sender <= 6; ++sender) {
    keys.push_back(derive_key_salt(base.view(), make_kid(sender, kEpoch), suite));
    if (sender <= 3) {
      genuine.push_back(*sframe_encrypt(create_encryptor(base.view(), kEpoch, sender, suite), as_bytes("media"), {}));
    } else {
      Bytes f = encode_header({make_kid(sender, kEpoch), 0});
      append(f, Bytes(24, 0x77));
      forged.push_back(std::move(f));
    }
  }

  FreedBlocks::start();
  {
    // One cached context: each genuine sender pushes the one before out.
    SFrameSession bob(suite, base, kEpoch, /*key_cache=*/1);
    for (const Bytes& f : genuine) ASSERT_TRUE(bob.decrypt(f, {}).ok());
    for (const Bytes& f : forged) ASSERT_FALSE(bob.decrypt(f, {}).ok());
    ASSERT_EQ(bob.derived_kids(), 6u);
  }
  FreedBlocks::stop();

  std::vector<ByteView> key_views, salt_views;
  for (const KidKey& k : keys) {
    key_views.push_back(k.key.view());
    salt_views.push_back(k.salt.view());
  }
  const std::vector<bool> keys_found = FreedBlocks::find(key_views);
  const std::vector<bool> salts_found = FreedBlocks::find(salt_views);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_FALSE(keys_found[i]) << "the key of sender " << i + 1;
    EXPECT_FALSE(salts_found[i]) << "the salt of sender " << i + 1;
  }
}

}  // namespace
}  // namespace quendrel::sframe
