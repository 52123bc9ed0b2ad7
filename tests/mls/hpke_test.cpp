// HPKE base mode against the published DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256, AES-128-GCM vector, plus round trips and refusals.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "mls/crypto/hpke.h"
#include "support/testdata.h"

namespace quendrel::mls::hpke {
namespace {

using testing::hex;

// Fixed vector inputs given as hex and turned into bytes by hex(): the info, the ikm and private
// and public keys of the ephemeral (E) and recipient (R) pairs, and the plaintext sealed for every
// entry of kEncryptions.
const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";
const char* kIkmE = "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234";
const char* kSkE = "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736";
const char* kPkE = "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
const char* kIkmR = "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037";
const char* kSkR = "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
const char* kPkR = "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d";
const char* kPt = "4265617574792069732074727574682c20747275746820626561757479";

struct Encryption {
  const char* aad;
  const char* ct;
};
// Entries are in sequence order: the i-th is sealed and opened with sequence number i, so
// reordering or dropping one changes every later ciphertext.
const Encryption kEncryptions[] = {
    {"436f756e742d30",
     "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
    {"436f756e742d31",
     "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
    {"436f756e742d32",
     "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
};

// Key derivation is deterministic: the same ikm must give exactly the vector's private and public
// keys.
TEST(MlsHpke, DeriveKeyPairMatchesVector) {
  KeyPair e = derive_key_pair(hex(kIkmE));
  EXPECT_EQ(e.private_key.expose(), hex(kSkE));
  EXPECT_EQ(e.public_key, hex(kPkE));
  KeyPair r = derive_key_pair(hex(kIkmR));
  EXPECT_EQ(r.private_key.expose(), hex(kSkR));
  EXPECT_EQ(r.public_key, hex(kPkR));
}

TEST(MlsHpke, SenderAndRecipientMatchVector) {
  KeyPair eph = derive_key_pair(hex(kIkmE));
  // Passing the derived ephemeral pair instead of generating one makes enc, the ephemeral public
  // key, equal kPkE and the ciphertexts reproducible.
  auto s = setup_base_s(hex(kPkR), hex(kInfo), eph);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->enc, hex(kPkE));
  auto r = setup_base_r(hex(kPkE), hex(kSkR), hex(kInfo));
  ASSERT_TRUE(r.ok());
  // Sequence numbers advance per message and enter the nonce.
  for (const auto& e : kEncryptions) {
    SCOPED_TRACE(e.aad);
    auto ct = s->context.seal(hex(e.aad), hex(kPt));
    ASSERT_TRUE(ct.ok());
    EXPECT_EQ(*ct, hex(e.ct));
    // The recipient opens the vector's ciphertext, not the sender's output, so each side is
    // checked against the vector on its own.
    auto pt = r->open(hex(e.aad), hex(e.ct));
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(*pt, hex(kPt));
  }
}

TEST(MlsHpke, SingleShotRoundTripAndRefusals) {
  KeyPair r = generate_key_pair();
  Bytes info = to_bytes("info"), aad = to_bytes("aad"), pt = to_bytes("secret path");
  auto sealed = seal_base(r.public_key, info, aad, pt);
  ASSERT_TRUE(sealed.ok());
  auto opened = open_base(sealed->enc, r.private_key.view(), info, aad, sealed->ciphertext);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, pt);
  // Each encapsulation uses a fresh ephemeral key.
  auto sealed2 = seal_base(r.public_key, info, aad, pt);
  ASSERT_TRUE(sealed2.ok());
  EXPECT_NE(sealed2->enc, sealed->enc);

  Bytes bad_ct = sealed->ciphertext;
  bad_ct[0] ^= 1;
  Bytes bad_enc = sealed->enc;
  // Flips the low bit of byte 5 of the encapsulated key; its case below expects authentication
  // failed, the same message as a damaged ciphertext, not a refusal of the key.
  bad_enc[5] ^= 1;
  KeyPair other = generate_key_pair();
  // All five opens run while the array is initialised, before the loop; each changes one input and
  // must fail with the same message.
  struct Case {
    const char* name;
    Result<Bytes> got;
  } cases[] = {
      {"flipped ciphertext", open_base(sealed->enc, r.private_key.view(), info, aad, bad_ct)},
      {"other info", open_base(sealed->enc, r.private_key.view(), to_bytes("x"), aad, sealed->ciphertext)},
      {"other aad", open_base(sealed->enc, r.private_key.view(), info, {}, sealed->ciphertext)},
      {"flipped enc", open_base(bad_enc, r.private_key.view(), info, aad, sealed->ciphertext)},
      {"wrong recipient", open_base(sealed->enc, other.private_key.view(), info, aad, sealed->ciphertext)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().message, "authentication failed");
  }
  // A short encapsulated key is refused before any key agreement.
  auto short_enc = open_base(Bytes(31, 1), r.private_key.view(), info, aad, sealed->ciphertext);
  EXPECT_FALSE(short_enc.ok());
  // An all-zero (small-order) key gives no shared secret.
  auto zero_pk = seal_base(Bytes(32, 0), info, aad, pt);
  EXPECT_FALSE(zero_pk.ok());
}

}  // namespace
}  // namespace quendrel::mls::hpke
