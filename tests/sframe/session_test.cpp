#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sframe/encryptor.h"
#include "sframe/fake_group.h"
#include "sframe/header.h"
#include "sframe/session.h"
#include "support/counting_allocator.h"

namespace quendrel::sframe {
namespace {

using sframe::testing::FakeGroup;

// Two members of one group in epoch 3: alice sends, bob receives.
class SFrameTwoMembers : public ::testing::TestWithParam<SFrameSuite> {
 protected:
  static constexpr uint64_t kEpoch = 3;
  const CipherSuite suite_ = *cipher_suite(GetParam());
  FakeGroup alice_{kEpoch};
  FakeGroup bob_{kEpoch};
  const Bytes label_ = to_bytes("media");

  SFrameEncryptor encryptor(uint32_t sender, const FakeGroup& group) {
    auto e = new_encryptor(group, label_, sender, suite_);
    EXPECT_TRUE(e.ok());
    return *e;
  }
  SFrameEncryptor encryptor(uint32_t sender) { return encryptor(sender, alice_); }

  SFrameSession session(const FakeGroup& group) {
    auto s = SFrameSession::create(group, suite_, label_);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  SFrameSession session() { return session(bob_); }

  static Bytes seal(const SFrameEncryptor& enc, std::string_view payload, ByteView metadata = {}) {
    auto f = sframe_encrypt(enc, as_bytes(payload), metadata);
    EXPECT_TRUE(f.ok()) << f.error().message;
    return f.ok() ? *f : Bytes{};
  }
  static uint64_t ctr_of(ByteView frame) { return parse_header(frame)->header.ctr; }

  static void expect_opens(SFrameSession& s, ByteView frame, std::string_view payload, uint32_t sender,
                           ByteView metadata = {}) {
    auto d = s.decrypt(frame, metadata);
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d->plaintext, to_bytes(payload));
    EXPECT_EQ(d->sender_id, sender);
  }
  static void expect_refused(SFrameSession& s, ByteView frame, const std::string& text, ByteView metadata = {}) {
    auto d = s.decrypt(frame, metadata);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message, text);
  }
};

TEST_P(SFrameTwoMembers, TwoSendersCountFromZeroAndAreNamedOnReceipt) {
  auto five = encryptor(5);
  auto nine = encryptor(9);
  auto bob = session();
  EXPECT_EQ(five.kid, 5u * 65536 + 3);
  for (int i = 0; i < 3; ++i) {
    std::string p5 = "five " + std::to_string(i), p9 = "nine " + std::to_string(i);
    Bytes f5 = seal(five, p5), f9 = seal(nine, p9);
    EXPECT_EQ(ctr_of(f5), static_cast<uint64_t>(i));
    EXPECT_EQ(ctr_of(f9), static_cast<uint64_t>(i));
    EXPECT_EQ(f5.size(), parse_header(f5)->bytes.size() + p5.size() + kTagSize);
    expect_opens(bob, f5, p5, 5);
    expect_opens(bob, f9, p9, 9);
  }
  expect_opens(bob, seal(five, ""), "", 5);
}

TEST_P(SFrameTwoMembers, HandlesOfOnePairShareOneCounter) {
  auto first = encryptor(5);
  SFrameEncryptor second = first;  // what a second create for the pair hands out
  auto bob = session();
  for (uint64_t i = 0; i < 6; ++i) {
    Bytes f = seal(i % 2 ? second : first, "x");
    EXPECT_EQ(ctr_of(f), i);
    expect_opens(bob, f, "x", 5);
  }
}

TEST_P(SFrameTwoMembers, MetadataIsBoundButNotSent) {
  auto enc = encryptor(5);
  auto bob = session();
  Bytes m = to_bytes("rtp: ssrc 7, ts 90000");
  Bytes frame = seal(enc, "video", m);
  EXPECT_EQ(frame.size(), parse_header(frame)->bytes.size() + 5 + kTagSize);
  const Bytes other = to_bytes("rtp: ssrc 7, ts 90001");
  for (ByteView wrong : {ByteView{}, ByteView(other)}) {
    expect_refused(bob, frame, "AEAD decryption failed", wrong);
  }
  expect_opens(bob, frame, "video", 5, m);
}

TEST_P(SFrameTwoMembers, ReplayWindowEdgesOnRealFrames) {
  auto enc = encryptor(5);
  auto bob = session();
  auto frame_at = [&](uint64_t ctr) {
    enc.state->skip_to_for_testing(ctr);
    return seal(enc, "c" + std::to_string(ctr));
  };
  const std::string kid = std::to_string(5 * 65536 + 3);
  Bytes f5000 = frame_at(5000), f3977 = frame_at(3977), f3976 = frame_at(3976), f5001 = frame_at(5001);

  expect_opens(bob, f5000, "c5000", 5);
  expect_opens(bob, f3977, "c3977", 5);
  expect_refused(bob, f3977, "replay detected: KID=" + kid + " CTR=3977");
  expect_refused(bob, f3976, "replay detected: KID=" + kid + " CTR=3976");
  expect_refused(bob, f5000, "replay detected: KID=" + kid + " CTR=5000");
  expect_opens(bob, f5001, "c5001", 5);
  // The window now ends at 5001: 3977 fell out of it.
  expect_refused(bob, f3977, "replay detected: KID=" + kid + " CTR=3977");
}

TEST_P(SFrameTwoMembers, NoAlteredByteOpensAndTheGenuineFrameStillDoes) {
  auto enc = encryptor(5);
  auto bob = session();
  Bytes frame = seal(enc, "payload");
  for (size_t i = 0; i < frame.size(); ++i) {
    Bytes bad = frame;
    bad[i] ^= 0x01;
    auto d = bob.decrypt(bad, {});
    EXPECT_FALSE(d.ok()) << "byte " << i;
  }
  Bytes tag_flipped = frame;
  tag_flipped.back() ^= 0x80;
  expect_refused(bob, tag_flipped, "AEAD decryption failed");
  expect_opens(bob, frame, "payload", 5);
}

TEST_P(SFrameTwoMembers, RefusedFramesWithTheirTexts) {
  auto bob = session();
  auto enc = encryptor(5);
  Bytes genuine = seal(enc, "ok");
  Bytes header_only = to_bytes(parse_header(genuine)->bytes);
  Bytes short_sealed = concat({header_only, Bytes(15, 0)});

  FakeGroup later(kEpoch + 1);
  auto other_epoch = encryptor(5, later);
  Bytes old = seal(other_epoch, "x");

  struct Case {
    const char* what;
    Bytes frame;
    std::string text;
  } cases[] = {
      {"empty", {}, "invalid SFrame header: buffer with size 0 is too small"},
      {"truncated KID", {0xA0, 0x05}, "invalid SFrame header: buffer with size 2 is too small"},
      {"header alone", header_only, "AEAD decryption failed"},
      {"sealed part under a tag", short_sealed, "AEAD decryption failed"},
      {"other epoch", old, "unknown KID 0x50004: epoch or sender not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(bob, c.frame, c.text);
  }
  expect_opens(bob, genuine, "ok", 5);
}

TEST_P(SFrameTwoMembers, AnySenderOfTheEpochOpens) {
  // Sender 7 was never announced; its KID carries the epoch's low bits.
  auto bob = session();
  expect_opens(bob, seal(encryptor(7), "hello"), "hello", 7);
  // Only the low 16 bits of a sender id travel: sender 7 + 65536 is sender 7
  // to the receiver, with the same key and the same counters.
  expect_refused(bob, seal(encryptor(7 + 65536), "again"),
                 "replay detected: KID=" + std::to_string(7 * 65536 + 3) + " CTR=0");
}

TEST_P(SFrameTwoMembers, AnotherGroupCannotOpen) {
  FakeGroup stranger(kEpoch, "group two");
  auto bob = session(stranger);
  expect_refused(bob, seal(encryptor(5), "x"), "AEAD decryption failed");
}

TEST_P(SFrameTwoMembers, ForgedKidsLeaveNoKeysBehind) {
  auto bob = session();
  auto enc = encryptor(5);
  Bytes genuine = seal(enc, "real");
  // Frames under the genuine KID and under many invented senders of this
  // epoch, none of them authentic.
  for (uint32_t sender = 0; sender < 2000; ++sender) {
    Bytes forged = encode_header({make_kid(sender, kEpoch), 0});
    append(forged, Bytes(20, 0xAB));
    ASSERT_FALSE(bob.decrypt(forged, {}).ok());
  }
  EXPECT_EQ(bob.cached_keys(), 0u);
  expect_opens(bob, genuine, "real", 5);
  EXPECT_EQ(bob.cached_keys(), 1u);
  expect_opens(bob, seal(enc, "more"), "more", 5);
  EXPECT_EQ(bob.cached_keys(), 1u);
}

// Any key holder can seal authentic frames under every KID of the epoch
// (those that differ above bit 15, beyond the 16-bit sender ids, included).
// A session keeps at most its cap of them and then stays flat; the test
// session's cap is small, the policy at it is the production one.
TEST_P(SFrameTwoMembers, KidsPastTheCapAreRefusedAndChangeNothing) {
  EXPECT_EQ(SFrameSession::kMaxKids, 32768u);
  constexpr size_t kCap = 256;
  const SecretBytes base = *derive_base_key(alice_, label_, kEpoch);
  SFrameSession bob(suite_, base, kEpoch, kCap);
  auto honest = encryptor(5);
  Bytes honest_first = seal(honest, "first");
  expect_opens(bob, honest_first, "first", 5);
  auto hostile = [&](uint64_t i) {
    const uint64_t kid = (i << 32) | kEpoch;
    return sframe_encrypt(SFrameEncryptor{std::make_shared<EncryptorState>(
                                              suite_, kid, derive_key_salt(base.view(), kid, suite_)),
                                          kid},
                          as_bytes("x"), {})
        .value();
  };
  for (uint64_t i = 1; i < kCap; ++i) {
    ASSERT_TRUE(bob.decrypt(hostile(i), {}).ok()) << i;
  }
  EXPECT_EQ(bob.cached_keys(), kCap);

  quendrel::testing::MemoryProbe probe;
  for (uint64_t i = kCap; i < kCap + 300; ++i) {
    Bytes frame = hostile(i);
    probe.restart();
    char kid[32];
    std::snprintf(kid, sizeof kid, "%#llx", static_cast<unsigned long long>((i << 32) | kEpoch));
    expect_refused(bob, frame, "unknown KID " + std::string(kid) + ": epoch or sender not registered");
    EXPECT_LE(probe.retained(), 0);
  }
  EXPECT_EQ(bob.cached_keys(), kCap);

  // The KIDs it keeps go on as before, replay refusals included; a new
  // honest sender is refused like any other KID past the cap.
  expect_opens(bob, seal(honest, "second"), "second", 5);
  expect_refused(bob, honest_first, "replay detected: KID=" + std::to_string(5 * 65536 + 3) + " CTR=0");
  expect_refused(bob, seal(encryptor(6), "late joiner"), "unknown KID 0x60003: epoch or sender not registered");
}

TEST_P(SFrameTwoMembers, TheLastCounterIsUsedThenTheStateRefuses) {
  auto enc = encryptor(5);
  auto bob = session();
  enc.state->skip_to_for_testing(EncryptorState::kLimit);
  Bytes last = seal(enc, "last");
  EXPECT_EQ(ctr_of(last), EncryptorState::kLimit);
  expect_opens(bob, last, "last", 5);
  for (int i = 0; i < 2; ++i) {
    auto f = sframe_encrypt(enc, as_bytes("more"), {});
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message, "counter exhausted for KID 0x50003: rotate the epoch");
  }
}

TEST_P(SFrameTwoMembers, BothSidesReportTheExporterFailure) {
  FakeGroup broken(kEpoch);
  broken.failure = "mls: export_raw: group is inactive";
  auto s = SFrameSession::create(broken, suite_, label_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "MLS export failed: mls: export_raw: group is inactive");
  auto e = new_encryptor(broken, label_, 5, suite_);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message, "MLS export failed: mls: export_raw: group is inactive");
}

TEST_P(SFrameTwoMembers, ALabelSeparatesTheKeys) {
  auto s = SFrameSession::create(bob_, suite_, as_bytes("screen share"));
  ASSERT_TRUE(s.ok());
  expect_refused(*s, seal(encryptor(5), "x"), "AEAD decryption failed");
}

INSTANTIATE_TEST_SUITE_P(Suites, SFrameTwoMembers, ::testing::Values(kAes128GcmSha256, kAes256GcmSha512),
                         [](const auto& info) { return info.param == kAes128GcmSha256 ? "Aes128" : "Aes256"; });

}  // namespace
}  // namespace quendrel::sframe
