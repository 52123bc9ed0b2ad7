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

// Forged frames keep their KIDs' key and salt, once each, and nothing else:
// no replay window, no cipher context, and no room in the cache that a
// genuine sender's context would need.
TEST_P(SFrameTwoMembers, ForgedKidsKeepOnlyTheirKeysOnceEach) {
  auto bob = session();
  auto enc = encryptor(5);
  Bytes genuine = seal(enc, "real");
  // Frames under the genuine KID and under many invented senders of this
  // epoch, none of them authentic, twice over.
  for (int round = 0; round < 2; ++round) {
    for (uint32_t sender = 0; sender < 2000; ++sender) {
      Bytes forged = encode_header({make_kid(sender, kEpoch), 0});
      append(forged, Bytes(20, 0xAB));
      ASSERT_FALSE(bob.decrypt(forged, {}).ok());
    }
    EXPECT_EQ(bob.derived_kids(), 2000u);
    EXPECT_EQ(bob.known_kids(), 0u);
    EXPECT_EQ(bob.cached_keys(), 0u);
  }
  expect_opens(bob, genuine, "real", 5);
  EXPECT_EQ(bob.cached_keys(), 1u);
  expect_opens(bob, seal(enc, "more"), "more", 5);
  EXPECT_EQ(bob.cached_keys(), 1u);
  EXPECT_EQ(bob.derived_kids(), 2000u);
}

// What an outsider without keys can make a session keep: forged frames under
// every sender id of the epoch leave each KID's key and salt (the figure the
// header documents) and one spare cipher context, and a second round of them
// leaves nothing more. A sender heard afterwards still opens.
TEST(SFrameOutsider, ForgedFramesUnderEveryKidKeepABoundedTable) {
  constexpr uint64_t kEpoch = 3;
  const CipherSuite suite = *cipher_suite(kAes256GcmSha512);
  const SecretBytes base(Bytes(kBaseKeySize, 0x5A));
  SFrameSession bob(suite, base, kEpoch);
  quendrel::testing::MemoryProbe probe;
  for (int round = 0; round < 2; ++round) {
    for (uint32_t id = 0; id < SFrameSession::kMaxKids; ++id) {
      Bytes forged = encode_header({make_kid(id, kEpoch), 1});
      append(forged, Bytes(20, 0xAB));
      ASSERT_FALSE(bob.decrypt(forged, {}).ok()) << id;
    }
    const int64_t held = probe.retained();
    std::printf("round %d of forged frames under all %zu KIDs: %lld bytes held\n", round + 1,
                SFrameSession::kMaxKids, static_cast<long long>(held));
    EXPECT_LE(held, 3 * 1024 * 1024);
    EXPECT_EQ(bob.derived_kids(), SFrameSession::kMaxKids);
    if (round == 0) probe.restart();
  }
  EXPECT_LE(probe.retained(), 0);
  EXPECT_EQ(bob.known_kids(), 0u);
  EXPECT_EQ(bob.cached_keys(), 0u);
  auto d = bob.decrypt(*sframe_encrypt(create_encryptor(base.view(), kEpoch, 7, suite), as_bytes("hi"), {}), {});
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->sender_id, 7u);
}

// Any key holder can seal authentic frames under any KID at all. Those that
// no encryptor makes (bits above 31 set) name no sender: each is refused as a
// KID of another epoch and leaves nothing behind, so none of them can take
// the room of a sender not yet heard.
TEST_P(SFrameTwoMembers, KidsAboveBit31AreRefusedAndLeaveNothing) {
  auto bob = session();
  auto honest = encryptor(5);
  expect_opens(bob, seal(honest, "first"), "first", 5);
  const SecretBytes base = *derive_base_key(alice_, label_, kEpoch);

  const struct {
    uint64_t kid;
    const char* text;
  } cases[] = {
      {(uint64_t{1} << 32) | kEpoch, "unknown KID 0x100000003: epoch or sender not registered"},
      {(uint64_t{1} << 32) | make_kid(5, kEpoch), "unknown KID 0x100050003: epoch or sender not registered"},
      {(uint64_t{1} << 63) | make_kid(7, kEpoch), "unknown KID 0x8000000000070003: epoch or sender not registered"},
      {~uint64_t{0xFFFF} | kEpoch, "unknown KID 0xffffffffffff0003: epoch or sender not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SFrameEncryptor forger{std::make_shared<EncryptorState>(suite_, c.kid, derive_key_salt(base.view(), c.kid, suite_)),
                           c.kid};
    Bytes frame = seal(forger, "x");
    quendrel::testing::MemoryProbe probe;
    expect_refused(bob, frame, c.text);
    EXPECT_LE(probe.retained(), 0);
    EXPECT_EQ(bob.known_kids(), 1u);
    EXPECT_EQ(bob.cached_keys(), 1u);
  }
  expect_opens(bob, seal(honest, "second"), "second", 5);
}

// The review's attack: a key holder sends authentic frames under as many
// KIDs above bit 31 as the old cap held; a sender heard only afterwards
// still opens.
TEST(SFrameKeyHolder, CannotLockOutASenderNotYetHeard) {
  constexpr uint64_t kEpoch = 3;
  const CipherSuite suite = *cipher_suite(kAes128GcmSha256);
  FakeGroup group{kEpoch};
  const Bytes label = to_bytes("media");
  SFrameSession bob = *SFrameSession::create(group, suite, label);
  const SecretBytes base = *derive_base_key(group, label, kEpoch);
  for (uint64_t i = 1; i <= 32768; ++i) {
    const uint64_t kid = (i << 32) | kEpoch;
    const SFrameEncryptor forger{std::make_shared<EncryptorState>(suite, kid, derive_key_salt(base.view(), kid, suite)),
                                 kid};
    ASSERT_FALSE(bob.decrypt(*sframe_encrypt(forger, as_bytes("x"), {}), {}).ok()) << i;
  }
  EXPECT_EQ(bob.known_kids(), 0u);
  auto d = bob.decrypt(*sframe_encrypt(*new_encryptor(group, label, 7, suite), as_bytes("hello"), {}), {});
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->sender_id, 7u);
}

// A sender whose keys left the cache keeps its replay window: its old frames
// are still refused, and its new ones open under keys derived again, which
// then push out the least recently used sender.
TEST_P(SFrameTwoMembers, AnEvictedSenderOpensAgainWithItsWindow) {
  const SecretBytes base = *derive_base_key(alice_, label_, kEpoch);
  SFrameSession bob(suite_, base, kEpoch, /*key_cache=*/2);
  auto five = encryptor(5), six = encryptor(6), seven = encryptor(7);
  const std::string five_kid = std::to_string(make_kid(5, kEpoch));

  Bytes five_0 = seal(five, "5.0"), five_1 = seal(five, "5.1");
  expect_opens(bob, five_0, "5.0", 5);
  expect_opens(bob, seal(six, "6.0"), "6.0", 6);
  expect_opens(bob, five_1, "5.1", 5);  // five is now the most recently used
  expect_opens(bob, seal(seven, "7.0"), "7.0", 7);
  EXPECT_FALSE(bob.key_cached(make_kid(6, kEpoch)));
  EXPECT_TRUE(bob.key_cached(make_kid(5, kEpoch)));

  expect_opens(bob, seal(seven, "7.1"), "7.1", 7);
  expect_opens(bob, seal(six, "6.1"), "6.1", 6);  // derived again; five goes
  EXPECT_FALSE(bob.key_cached(make_kid(5, kEpoch)));
  EXPECT_EQ(bob.cached_keys(), 2u);
  EXPECT_EQ(bob.known_kids(), 3u);

  expect_refused(bob, five_1, "replay detected: KID=" + five_kid + " CTR=1");
  expect_refused(bob, five_0, "replay detected: KID=" + five_kid + " CTR=0");
  EXPECT_FALSE(bob.key_cached(make_kid(5, kEpoch)));

  Bytes five_2 = seal(five, "5.2");
  expect_opens(bob, five_2, "5.2", 5);
  EXPECT_TRUE(bob.key_cached(make_kid(5, kEpoch)));
  expect_refused(bob, five_2, "replay detected: KID=" + five_kid + " CTR=2");
  expect_refused(bob, five_1, "replay detected: KID=" + five_kid + " CTR=1");
  // Senders whose contexts went were set up again from the keys kept, never
  // derived a second time.
  EXPECT_EQ(bob.derived_kids(), 3u);
  // Forged frames of an evicted sender fail and keep nothing beyond the one
  // spare context their first one set up.
  Bytes forged = seal(seven, "7.2");
  forged.back() ^= 1;
  expect_refused(bob, forged, "AEAD decryption failed");
  quendrel::testing::MemoryProbe probe;
  for (int i = 0; i < 3; ++i) expect_refused(bob, forged, "AEAD decryption failed");
  EXPECT_LE(probe.retained(), 0);
  EXPECT_FALSE(bob.key_cached(make_kid(7, kEpoch)));
  EXPECT_EQ(bob.derived_kids(), 3u);
  // The genuine frame still opens, and its context joins the cache.
  forged.back() ^= 1;
  expect_opens(bob, forged, "7.2", 7);
  EXPECT_TRUE(bob.key_cached(make_kid(7, kEpoch)));
}

// Every sender id of the epoch opens in one session, whose memory then stays
// within the figure the header documents: a replay window and a key and salt
// per sender, and a bounded number of cipher contexts.
TEST(SFrameEverySender, AllKidsOfTheEpochOpenInBoundedMemory) {
  constexpr uint64_t kEpoch = 3;
  const CipherSuite suite = *cipher_suite(kAes128GcmSha256);
  const SecretBytes base(Bytes(kBaseKeySize, 0x5A));
  SFrameEncryptor first = create_encryptor(base.view(), kEpoch, 0, suite);
  const Bytes first_0 = *sframe_encrypt(first, as_bytes("0"), {});

  quendrel::testing::MemoryProbe probe;
  SFrameSession bob(suite, base, kEpoch);
  for (uint32_t id = 0; id < SFrameSession::kMaxKids; ++id) {
    const Bytes frame = id == 0 ? first_0 : *sframe_encrypt(create_encryptor(base.view(), kEpoch, id, suite),
                                                             as_bytes("m"), {});
    auto sender = bob.decrypt(frame, {});
    ASSERT_TRUE(sender.ok()) << id << ": " << sender.error().message;
    ASSERT_EQ(sender->sender_id, id);
  }
  const int64_t held = probe.retained();
  std::printf("a session holding all %zu KIDs: %lld bytes (peak %lld)\n", SFrameSession::kMaxKids,
              static_cast<long long>(held), static_cast<long long>(probe.peak()));
  EXPECT_LE(held, 13 * 1024 * 1024);
  EXPECT_EQ(bob.known_kids(), SFrameSession::kMaxKids);
  EXPECT_EQ(bob.cached_keys(), SFrameSession::kKeyCacheSize);

  // Sender 0 went out of the cache long ago; its window did not.
  EXPECT_FALSE(bob.key_cached(make_kid(0, kEpoch)));
  EXPECT_FALSE(bob.decrypt(first_0, {}).ok());
  auto again = bob.decrypt(*sframe_encrypt(first, as_bytes("1"), {}), {});
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->plaintext, to_bytes("1"));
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
