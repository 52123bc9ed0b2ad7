/*
 * Checks the SFrame key schedule for the two AES-GCM suites against the JSON vectors. It covers
 * key, salt and nonce derivation, and an expansion that reuses one extracted secret across KIDs. A
 * frame must equal the vector header followed by the AEAD of the payload with metadata||header as
 * associated data. The file also covers packing sender and epoch into a KID, deriving the base key
 * through a GroupExporter, and mapping selectors to suites, including their error texts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "sframe/encryptor.h"
#include "sframe/header.h"
#include "sframe/key_schedule.h"
#include "sframe/suite.h"
#include "support/testdata.h"
#include "sframe/fake_group.h"

namespace quendrel::sframe {
namespace {

using quendrel::testing::hex;
using sframe::testing::FakeGroup;

// The vectors name suites by their RFC number; ours by selector.
std::optional<SFrameSuite> selector_of(int rfc_suite) {
  if (rfc_suite == 4) return kAes128GcmSha256;
  if (rfc_suite == 5) return kAes256GcmSha512;
  return std::nullopt;
}

// Keeps only the vectors whose suite has a selector here. Any other suite in the file is skipped.
std::vector<nlohmann::json> gcm_vectors() {
  auto all = nlohmann::json::parse(quendrel::testing::read_testdata("sframe/test-vectors.json"));
  std::vector<nlohmann::json> out;
  for (const auto& v : all["sframe"]) {
    if (selector_of(v["cipher_suite"].get<int>())) out.push_back(v);
  }
  return out;
}

TEST(SFrameKeySchedule, KeySaltAndNonceMatchTheVectors) {
  auto vs = gcm_vectors();
  // Exactly one vector per GCM suite is expected. More or fewer means the file or the mapping
  // changed.
  ASSERT_EQ(vs.size(), 2u);
  for (const auto& v : vs) {
    SCOPED_TRACE(v["cipher_suite"].get<int>());
    auto suite = cipher_suite(*selector_of(v["cipher_suite"].get<int>()));
    ASSERT_TRUE(suite.ok());
    uint64_t kid = v["kid"].get<uint64_t>();
    KidKey k = derive_key_salt(hex(v["base_key"].get<std::string>()), kid, *suite);
    EXPECT_EQ(to_hex(k.key.view()), v["sframe_key"].get<std::string>());
    EXPECT_EQ(to_hex(k.salt.view()), v["sframe_salt"].get<std::string>());
    EXPECT_EQ(k.suite_id, v["cipher_suite"].get<int>());
    // A receiver's expansion under the extract set up once gives the same,
    // and again for the next KID under the same set-up.
    crypto::KeyedHmac prk =
        crypto::KeyedHmac::make(suite->hash, extract_kid_secret(hex(v["base_key"].get<std::string>()), *suite).view());
    // The original kid comes last again, after kid + 1 and 0. This shows that expanding under the
    // same prepared HMAC for other KIDs does not change its later output.
    for (uint64_t other : {kid, kid + 1, uint64_t{0}, kid}) {
      Bytes key(suite->key_size);
      Nonce salt;
      expand_key_salt_into(prk, other, *suite, key, salt);
      const KidKey want = derive_key_salt(hex(v["base_key"].get<std::string>()), other, *suite);
      EXPECT_EQ(to_hex(key), to_hex(want.key.view())) << other;
      EXPECT_EQ(to_hex(salt), to_hex(want.salt.view())) << other;
    }
    Nonce nonce = frame_nonce(k.salt.view(), v["ctr"].get<uint64_t>());
    EXPECT_EQ(to_hex(nonce), v["nonce"].get<std::string>());
    // The salt kept inline makes the same nonces, at every counter width.
    const Salt salt(k.salt.view());
    // Counters from zero up to UINT64_MAX cover every byte width. The inline Salt must agree with
    // frame_nonce at each of them.
    const uint64_t ctrs[] = {v["ctr"].get<uint64_t>(), 0, 0xff, 0x0123456789abcdef, UINT64_MAX};
    for (uint64_t ctr : ctrs) {
      EXPECT_EQ(to_hex(salt.nonce(ctr)), to_hex(frame_nonce(k.salt.view(), ctr))) << ctr;
    }
  }
}

// With the vectors' keys, a frame is the vector's header and the AEAD of the
// payload with metadata followed by that header as associated data.
TEST(SFrameKeySchedule, FramesUnderVectorKeysPutMetadataBeforeTheHeader) {
  for (const auto& v : gcm_vectors()) {
    SCOPED_TRACE(v["cipher_suite"].get<int>());
    auto suite = cipher_suite(*selector_of(v["cipher_suite"].get<int>()));
    ASSERT_TRUE(suite.ok());
    uint64_t kid = v["kid"].get<uint64_t>();
    uint64_t ctr = v["ctr"].get<uint64_t>();
    // The state is built straight from the vector's base key and kid. It is then moved to the
    // vector counter, so the next frame uses exactly that counter.
    auto state = std::make_shared<EncryptorState>(
        *suite, kid, derive_key_salt(hex(v["base_key"].get<std::string>()), kid, *suite));
    state->skip_to_for_testing(ctr);
    SFrameEncryptor enc{state, kid};

    Bytes key = hex(v["sframe_key"].get<std::string>());
    Bytes nonce = hex(v["nonce"].get<std::string>());
    Bytes pt = hex(v["pt"].get<std::string>());
    Bytes metadata = hex(v["metadata"].get<std::string>());
    Bytes header = encode_header({kid, ctr});
    // The vector ciphertext must start with the encoded header, or the comparison below would be
    // meaningless.
    ASSERT_EQ(to_bytes(ByteView(hex(v["ct"].get<std::string>())).first(header.size())), header);

    auto frame = sframe_encrypt(enc, pt, metadata);
    ASSERT_TRUE(frame.ok()) << frame.error().message;
    // The expected frame is built by hand from the vector key and nonce, with metadata first and
    // then the header as associated data. It is then prefixed with the header.
    auto expected = crypto::aead_seal(suite->aead, key, nonce, concat({metadata, header}), pt);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(*frame, concat({header, *expected}));
  }
}

// The cases show that make_kid puts the low 16 bits of the sender above the low 16 bits of the
// epoch. For example, sender 65541 in epoch 3 gives 5 * 65536 + 3, the same as sender 5.
TEST(SFrameKeySchedule, KidKeepsLowSixteenBitsOfSenderAndEpoch) {
  struct Case {
    uint32_t sender;
    uint64_t epoch;
    uint64_t kid;
  } cases[] = {
      {5, 3, 5 * 65536 + 3},
      {5 + 65536, 3, 5 * 65536 + 3},
      {0, 3, 3},
      {0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF},
      {7, 65536 + 3, 7 * 65536 + 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_kid(c.sender, c.epoch), c.kid) << c.sender << " " << c.epoch;
    // kid_sender recovers only those low 16 bits, so 0xFFFFFFFF maps back to 0xFFFF.
    EXPECT_EQ(kid_sender(c.kid), c.sender & 0xFFFF);
  }
}

// Senders 5 and 65541 share a KID, so they derive one key and salt. Sender 6 gets its own.
TEST(SFrameKeySchedule, SendersSharingLowBitsShareKeyAndSalt) {
  auto suite = *cipher_suite(kAes128GcmSha256);
  Bytes base(32, 0x42);
  auto a = create_encryptor(base, 3, 5, suite);
  auto b = create_encryptor(base, 3, 5 + 65536, suite);
  auto c = create_encryptor(base, 3, 6, suite);
  EXPECT_EQ(a.kid, b.kid);
  // One key and salt: the first frames (CTR 0 of each) are the same bytes.
  const Bytes payload = {1, 2, 3, 4};
  // Each encryptor is new, so all three frames use counter 0. Equal KID and counter then give
  // byte-identical frames.
  auto fa = sframe_encrypt(a, payload, {}), fb = sframe_encrypt(b, payload, {}), fc = sframe_encrypt(c, payload, {});
  ASSERT_TRUE(fa.ok() && fb.ok() && fc.ok());
  EXPECT_EQ(*fa, *fb);
  EXPECT_NE(*fa, *fc);
  const KidKey ka = derive_key_salt(base, a.kid, suite), kc = derive_key_salt(base, c.kid, suite);
  EXPECT_FALSE(ct_equal(ka.key.view(), kc.key.view()));
}

TEST(SFrameKeySchedule, BaseKeyIsTheExporterOfLabelAndEpoch) {
  // The epoch has eight distinct bytes, so the hex of the exporter context shows it is written
  // big-endian.
  FakeGroup group(0x0102030405060708);
  auto base = derive_base_key(group, as_bytes("media/video"), group.epoch());
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->size(), 32u);
  EXPECT_EQ(group.last_label, to_bytes("media/video"));
  EXPECT_EQ(to_hex(group.last_context), "0102030405060708");
  EXPECT_EQ(group.last_length, 32u);
}

// The group's error text is kept whole after the "MLS export failed: " prefix.
TEST(SFrameKeySchedule, ExporterFailureCarriesTheWholeGroupText) {
  FakeGroup group(1);
  group.failure = "mls: export_raw: group is inactive";
  auto base = derive_base_key(group, {}, 1);
  ASSERT_FALSE(base.ok());
  EXPECT_EQ(base.error().message, "MLS export failed: mls: export_raw: group is inactive");
}

// Selector 0 gives suite id 0x0004 with 16-byte keys, and selector 1 gives 0x0005 with 32-byte
// keys. Any other value, here 2 and 255, is refused with its number in the message.
TEST(SFrameKeySchedule, SuiteSelectors) {
  auto a = cipher_suite(0);
  auto b = cipher_suite(1);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->id, 0x0004);
  EXPECT_EQ(a->key_size, 16u);
  EXPECT_EQ(b->id, 0x0005);
  EXPECT_EQ(b->key_size, 32u);
  for (int s : {2, 255}) {
    auto bad = cipher_suite(static_cast<SFrameSuite>(s));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "unknown ciphersuite " + std::to_string(s));
  }
}

}  // namespace
}  // namespace quendrel::sframe
