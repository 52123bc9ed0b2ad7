#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "ffi/sframe_registries.h"
#include "quendrel.h"

namespace {

using quendrel::Bytes;

std::string last_error() {
  char* s = qel_last_error();
  std::string out = s ? s : "<null>";
  qel_string_free(s);
  return out;
}

Bytes take(ByteBuffer b) {
  Bytes out(b.data, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// CTR of a frame whose KID takes three bytes (sender ids 1 to 255 in epochs
// 0 to 255 here): inline, or the bytes after the KID.
uint64_t ctr_of(const Bytes& frame) {
  uint8_t config = frame.at(0);
  if (!(config & 0x08)) return config & 0x07;
  size_t kid_len = (config & 0x80) ? ((config >> 4) & 0x07) + 1 : 0;
  uint64_t ctr = 0;
  for (size_t i = 0; i < size_t{(config & 0x07) + 1u}; ++i) ctr = ctr << 8 | frame.at(1 + kid_len + i);
  return ctr;
}

const std::string kLabel = "media";

// Alice and Bob in one MLS group at epoch 1.
class SFrameApi : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = qel_mls_create(reinterpret_cast<const uint8_t*>("alice"), 5);
    bob_ = qel_mls_create(reinterpret_cast<const uint8_t*>("bob"), 3);
    ASSERT_NE(alice_, 0u);
    ASSERT_NE(bob_, 0u);
    Bytes kp = take(qel_mls_export_key_package(bob_));
    ASSERT_FALSE(kp.empty()) << last_error();
    Bytes welcome = take(qel_mls_invite(alice_, kp.data(), kp.size()));
    ASSERT_FALSE(welcome.empty()) << last_error();
    ASSERT_TRUE(qel_mls_accept_welcome(bob_, welcome.data(), welcome.size())) << last_error();
    ASSERT_EQ(qel_mls_epoch(alice_), 1u);
    ASSERT_EQ(qel_mls_epoch(bob_), 1u);
  }
  void TearDown() override {
    for (uint32_t s : sessions_) qel_sframe_session_free(s);
    qel_mls_destroy(alice_);
    qel_mls_destroy(bob_);
  }

  uint32_t session(uint32_t mls, uint8_t suite = 0) {
    uint32_t s = qel_sframe_session_create(mls, suite, kLabel.data(), kLabel.size());
    EXPECT_NE(s, 0u) << last_error();
    sessions_.push_back(s);
    return s;
  }
  uint32_t encryptor(uint32_t session, uint32_t sender, uint8_t suite = 0) {
    uint32_t e = qel_sframe_encryptor_create(alice_, session, sender, suite, kLabel.data(), kLabel.size());
    EXPECT_NE(e, 0u) << last_error();
    return e;
  }
  static Bytes seal(uint32_t enc, std::string_view payload, std::string_view metadata = {}) {
    ByteBuffer b = qel_sframe_encrypt(enc, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                                      reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size());
    EXPECT_NE(b.data, nullptr) << last_error();
    EXPECT_EQ(b.len, b.cap);
    return take(b);
  }
  static void expect_opens(uint32_t s, const Bytes& frame, std::string_view payload, uint32_t sender,
                           std::string_view metadata = {}) {
    uint32_t who = 0xDEAD;
    ByteBuffer b = qel_sframe_decrypt(s, frame.data(), frame.size(),
                                      reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size(), &who);
    ASSERT_NE(b.data, nullptr) << last_error();
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(take(b), text(payload));
    EXPECT_EQ(who, sender);
  }
  static void expect_refused(uint32_t s, const Bytes& frame, const std::string& error,
                             const uint8_t* metadata = nullptr, size_t metadata_len = 0) {
    uint32_t who = 0xDEAD;
    ByteBuffer b = qel_sframe_decrypt(s, frame.data(), frame.size(), metadata, metadata_len, &who);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(last_error(), error);
    EXPECT_EQ(who, 0xDEADu);
  }

  uint32_t alice_ = 0, bob_ = 0;
  std::vector<uint32_t> sessions_;
};

TEST_F(SFrameApi, SendersHandlesAndRecreatesShareTheirPairsCounter) {
  uint32_t tx = session(alice_), rx = session(bob_);
  uint32_t five = encryptor(tx, 5), nine = encryptor(tx, 9);
  uint32_t five_again = encryptor(tx, 5);
  EXPECT_NE(five, five_again);

  // Two handles of one pair in turn: one sequence.
  std::vector<uint64_t> ctrs;
  for (int i = 0; i < 4; ++i) {
    Bytes f = seal(i % 2 ? five_again : five, "p" + std::to_string(i));
    ctrs.push_back(ctr_of(f));
    expect_opens(rx, f, "p" + std::to_string(i), 5);
  }
  EXPECT_EQ(ctrs, (std::vector<uint64_t>{0, 1, 2, 3}));
  // Another sender counts on its own.
  Bytes n0 = seal(nine, "nine");
  EXPECT_EQ(ctr_of(n0), 0u);
  expect_opens(rx, n0, "nine", 9);

  // Freed handles stop; a new create for the pair carries on where they were,
  // whatever suite, label and MLS handle it names.
  qel_sframe_encryptor_free(five);
  qel_sframe_encryptor_free(five_again);
  ByteBuffer gone = qel_sframe_encrypt(five, nullptr, 0, nullptr, 0);
  EXPECT_EQ(gone.data, nullptr);
  EXPECT_EQ(last_error(), "invalid encryptor handle");
  uint32_t reborn = qel_sframe_encryptor_create(0xFFFFFF, tx, 5, 1, "other", 5);
  ASSERT_NE(reborn, 0u) << last_error();
  Bytes f4 = seal(reborn, "p4");
  EXPECT_EQ(ctr_of(f4), 4u);
  expect_opens(rx, f4, "p4", 5);
  qel_sframe_encryptor_free(reborn);
  qel_sframe_encryptor_free(nine);
}

// Ids that agree in their low 16 bits get one KID, key and salt: counting
// apart, their frames would repeat AES-GCM nonces.
TEST_F(SFrameApi, SendersAgreeingInTheirLowBitsShareOneCounter) {
  uint32_t tx = session(alice_), rx = session(bob_);
  uint32_t five = encryptor(tx, 5), alias = encryptor(tx, 5 + 65536);
  Bytes a = seal(five, "first"), b = seal(alias, "second");
  EXPECT_EQ(ctr_of(a), 0u);
  EXPECT_EQ(ctr_of(b), 1u);
  expect_opens(rx, a, "first", 5);
  expect_opens(rx, b, "second", 5);
  qel_sframe_encryptor_free(five);
  qel_sframe_encryptor_free(alias);
}

TEST_F(SFrameApi, ReplayWindowEdges) {
  uint32_t tx = session(alice_), rx = session(bob_);
  uint32_t enc = encryptor(tx, 5);
  std::vector<Bytes> frames;
  for (int i = 0; i <= 5001; ++i) frames.push_back(seal(enc, std::to_string(i)));
  const std::string kid = std::to_string(5 * 65536 + 1);

  expect_opens(rx, frames[5000], "5000", 5);
  expect_opens(rx, frames[3977], "3977", 5);
  expect_refused(rx, frames[3977], "replay detected: KID=" + kid + " CTR=3977");
  expect_refused(rx, frames[3976], "replay detected: KID=" + kid + " CTR=3976");
  expect_opens(rx, frames[5001], "5001", 5);
  expect_refused(rx, frames[3977], "replay detected: KID=" + kid + " CTR=3977");
  qel_sframe_encryptor_free(enc);
}

TEST_F(SFrameApi, RefusedFramesKeepTheWindowAndTheSenderOut) {
  uint32_t tx = session(alice_), rx = session(bob_);
  uint32_t enc = encryptor(tx, 5);
  const std::string m = "rtp header";
  Bytes frame = seal(enc, "video", m);

  Bytes tampered = frame;
  tampered.back() ^= 0x01;
  expect_refused(rx, tampered, "AEAD decryption failed", reinterpret_cast<const uint8_t*>(m.data()), m.size());
  // NULL metadata with a length is refused before the frame is read.
  expect_refused(rx, frame, "metadata: null pointer with non-zero length", nullptr, 99);
  expect_refused(rx, {}, "invalid SFrame header: buffer with size 0 is too small");
  expect_refused(rx, {0xA0, 0x05}, "invalid SFrame header: buffer with size 2 is too small");
  expect_opens(rx, frame, "video", 5, m);

  // NULL out_sender_id: the payload still comes back.
  Bytes next = seal(enc, "");
  ByteBuffer b = qel_sframe_decrypt(rx, next.data(), next.size(), nullptr, 0, nullptr);
  ASSERT_NE(b.data, nullptr) << last_error();
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.cap, 0u);
  qel_buffer_free(b);
  qel_sframe_encryptor_free(enc);
}

TEST_F(SFrameApi, AnotherEpochIsAnUnknownKid) {
  uint32_t rx = session(bob_);
  // Alice moves on to epoch 2 by inviting a third member; Bob stays in 1.
  uint32_t carol = qel_mls_create(reinterpret_cast<const uint8_t*>("carol"), 5);
  Bytes kp = take(qel_mls_export_key_package(carol));
  Bytes welcome = take(qel_mls_invite(alice_, kp.data(), kp.size()));
  ASSERT_FALSE(welcome.empty()) << last_error();
  ASSERT_EQ(qel_mls_epoch(alice_), 2u);
  uint32_t tx2 = session(alice_);
  uint32_t enc = encryptor(tx2, 5);
  expect_refused(rx, seal(enc, "x"), "unknown KID 0x50002: epoch or sender not registered");
  qel_sframe_encryptor_free(enc);
  qel_mls_destroy(carol);
}

// A session outlives its epoch. An encryptor asked for under it once the
// group has moved on would take the new epoch's key and count from 0 beside
// the new session's encryptor of the same sender: both would send KID
// 0x90002 from CTR 0, so the create is refused and enters nothing. A pair
// the old session already had stays its own: its key is the old epoch's.
TEST_F(SFrameApi, AnEncryptorIsMadeOnlyInItsSessionsEpoch) {
  uint32_t old_tx = session(alice_), rx1 = session(bob_);
  uint32_t old_five = encryptor(old_tx, 5);
  uint32_t carol = qel_mls_create(reinterpret_cast<const uint8_t*>("carol"), 5);
  Bytes kp = take(qel_mls_export_key_package(carol));
  Bytes welcome = take(qel_mls_invite(alice_, kp.data(), kp.size()));
  ASSERT_FALSE(welcome.empty()) << last_error();
  ASSERT_EQ(qel_mls_epoch(alice_), 2u);
  ASSERT_TRUE(qel_mls_accept_welcome(carol, welcome.data(), welcome.size())) << last_error();
  uint32_t tx2 = session(alice_);
  uint32_t rx2 = qel_sframe_session_create(carol, 0, kLabel.data(), kLabel.size());
  ASSERT_NE(rx2, 0u) << last_error();
  sessions_.push_back(rx2);

  uint32_t nine = encryptor(tx2, 9);
  const Bytes first = seal(nine, "new epoch");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(qel_sframe_encryptor_create(alice_, old_tx, 9, 0, kLabel.data(), kLabel.size()), 0u);
    EXPECT_EQ(last_error(),
              "group in epoch 2, SFrame session of epoch 1: make encryptors under a session of the group's epoch");
  }
  // Sender 9's one stream in epoch 2 goes on unbroken.
  expect_opens(rx2, first, "new epoch", 9);
  const Bytes second = seal(nine, "again");
  EXPECT_EQ(ctr_of(second), 1u);
  expect_opens(rx2, second, "again", 9);

  // The old session's standing pair keeps its epoch-1 key and counter.
  uint32_t five_again = qel_sframe_encryptor_create(alice_, old_tx, 5, 0, kLabel.data(), kLabel.size());
  ASSERT_NE(five_again, 0u) << last_error();
  expect_opens(rx1, seal(old_five, "one"), "one", 5);
  const Bytes two = seal(five_again, "two");
  EXPECT_EQ(ctr_of(two), 1u);
  expect_opens(rx1, two, "two", 5);

  for (uint32_t e : {nine, old_five, five_again}) qel_sframe_encryptor_free(e);
  qel_mls_destroy(carol);
}

TEST_F(SFrameApi, CreateRefusalsInTheirOrder) {
  uint32_t tx = session(alice_);
  const char bad_utf8[] = {'a', static_cast<char>(0xC3)};
  struct Case {
    const char* what;
    uint32_t mls, session;
    uint8_t suite;
    const char* label;
    size_t label_len;
    std::string text;
  } cases[] = {
      {"suite before all", 0, 0, 2, bad_utf8, 2, "unknown ciphersuite 2"},
      {"label before handles", 0, 0, 0, bad_utf8, 2, "incomplete utf-8 byte sequence from index 1"},
      {"session", alice_, 0xFFFFFF, 0, "media", 5, "invalid session handle"},
      {"mls of a new pair", 0xFFFFFF, tx, 0, "media", 5, "invalid MLS handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qel_sframe_encryptor_create(c.mls, c.session, 7, c.suite, c.label, c.label_len), 0u);
    EXPECT_EQ(last_error(), c.text);
  }
  EXPECT_EQ(qel_sframe_session_create(0xFFFFFF, 5, "media", 5), 0u);
  EXPECT_EQ(last_error(), "unknown ciphersuite 5");
  EXPECT_EQ(qel_sframe_session_create(0xFFFFFF, 1, "media", 5), 0u);
  EXPECT_EQ(last_error(), "invalid MLS handle");
  // A success empties what an earlier failure left.
  uint32_t ok = qel_sframe_session_create(alice_, 1, nullptr, 0);
  EXPECT_NE(ok, 0u);
  EXPECT_EQ(last_error(), "");
  sessions_.push_back(ok);
}

// A NULL pointer that promises bytes is refused by every SFrame function
// before anything is read or any handle is looked up; a NULL pointer with a
// length of 0 is empty input.
TEST_F(SFrameApi, NullPointersWithALengthAreRefused) {
  uint32_t tx = session(alice_), rx = session(bob_);
  uint32_t enc = encryptor(tx, 5);
  const Bytes frame = seal(enc, "video");
  const uint8_t* none = nullptr;

  EXPECT_EQ(qel_sframe_session_create(alice_, 0, nullptr, 5), 0u);
  EXPECT_EQ(last_error(), "label: null pointer with non-zero length");
  EXPECT_EQ(qel_sframe_session_create(alice_, 2, nullptr, 5), 0u);
  EXPECT_EQ(last_error(), "unknown ciphersuite 2");
  EXPECT_EQ(qel_sframe_encryptor_create(alice_, tx, 6, 0, nullptr, 1), 0u);
  EXPECT_EQ(last_error(), "label: null pointer with non-zero length");
  // Also for a pair that already has a state, where the label goes unused.
  EXPECT_EQ(qel_sframe_encryptor_create(alice_, tx, 5, 0, nullptr, 1), 0u);
  EXPECT_EQ(last_error(), "label: null pointer with non-zero length");

  struct Refusal {
    const char* what;
    std::function<ByteBuffer()> call;
    std::string text;
  } refusals[] = {
      {"payload", [&] { return qel_sframe_encrypt(enc, none, 1200, nullptr, 0); },
       "payload: null pointer with non-zero length"},
      {"metadata on encrypt", [&] { return qel_sframe_encrypt(enc, frame.data(), 1, none, 4); },
       "metadata: null pointer with non-zero length"},
      {"before the handle", [&] { return qel_sframe_encrypt(0xFFFFFF, none, 1, nullptr, 0); },
       "payload: null pointer with non-zero length"},
      {"frame", [&] { return qel_sframe_decrypt(rx, none, 40, nullptr, 0, nullptr); },
       "frame: null pointer with non-zero length"},
      {"metadata on decrypt", [&] { return qel_sframe_decrypt(rx, frame.data(), frame.size(), none, 4, nullptr); },
       "metadata: null pointer with non-zero length"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    ByteBuffer got = r.call();
    EXPECT_EQ(got.data, nullptr);
    EXPECT_EQ(got.len, 0u);
    EXPECT_EQ(last_error(), r.text);
  }

  // The refused encrypts drew no counter; NULL with length 0 is empty.
  Bytes empty = seal(enc, "");
  EXPECT_EQ(ctr_of(empty), 1u);
  ByteBuffer b = qel_sframe_encrypt(enc, none, 0, none, 0);
  ASSERT_NE(b.data, nullptr) << last_error();
  Bytes second_empty = take(b);
  EXPECT_EQ(ctr_of(second_empty), 2u);
  expect_opens(rx, frame, "video", 5);
  expect_opens(rx, second_empty, "", 5);
  qel_sframe_encryptor_free(enc);
}

TEST_F(SFrameApi, FreedSessionStopsDecryptingButItsEncryptorsGoOn) {
  uint32_t tx = session(alice_), rx = session(bob_);
  uint32_t enc = encryptor(tx, 5);
  Bytes first = seal(enc, "a");
  qel_sframe_session_free(tx);
  qel_sframe_session_free(tx);  // a second free finds nothing
  Bytes second = seal(enc, "b");
  EXPECT_EQ(ctr_of(second), 1u);
  expect_opens(rx, second, "b", 5);
  qel_sframe_session_free(rx);
  expect_refused(rx, first, "invalid session handle");
  qel_sframe_encryptor_free(enc);
}

// Under the thread sanitizer too.
class ConcurrentSFrameApi : public SFrameApi {};

TEST_F(ConcurrentSFrameApi, HandlesOfOnePairNeverRepeatACounter) {
  constexpr int kThreads = 6, kFrames = 300;
  uint32_t tx = session(alice_);
  std::vector<std::vector<Bytes>> frames(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread makes its own handle for the same pair.
      uint32_t enc = qel_sframe_encryptor_create(alice_, tx, 5, 0, kLabel.data(), kLabel.size());
      for (int i = 0; i < kFrames; ++i) {
        ByteBuffer b = qel_sframe_encrypt(enc, reinterpret_cast<const uint8_t*>("x"), 1, nullptr, 0);
        if (b.data) frames[t].push_back(take(b));
      }
      qel_sframe_encryptor_free(enc);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<uint64_t> ctrs;
  for (const auto& list : frames) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kFrames));
    for (const auto& f : list) ctrs.push_back(ctr_of(f));
  }
  std::sort(ctrs.begin(), ctrs.end());
  for (size_t i = 0; i < ctrs.size(); ++i) ASSERT_EQ(ctrs[i], i);
}

size_t index_entries(uint32_t session) {
  return quendrel::ffi::encryptor_index().locked([&](auto& m) {
    return static_cast<size_t>(std::count_if(m.begin(), m.end(), [&](const auto& e) { return e.first.first == session; }));
  });
}

// Creates of new pairs racing the free of their session: each either wins
// (its handle works, and the free takes its index entry) or fails with
// "invalid session handle"; no entry of the freed session stays behind.
TEST_F(ConcurrentSFrameApi, CreatesRacingASessionFreeLeaveNothingBehind) {
  constexpr int kRounds = 20, kThreads = 3, kSenders = 8;
  for (int round = 0; round < kRounds; ++round) {
    uint32_t tx = qel_sframe_session_create(alice_, 0, kLabel.data(), kLabel.size());
    ASSERT_NE(tx, 0u) << last_error();
    std::atomic<int> made{0};
    std::vector<std::vector<uint32_t>> handles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (uint32_t s = 0; s < kSenders; ++s) {
          uint32_t enc = qel_sframe_encryptor_create(alice_, tx, 1 + t * kSenders + s, 0, kLabel.data(), kLabel.size());
          if (enc != 0) {
            handles[t].push_back(enc);
            made.fetch_add(1);
          } else if (last_error() != "invalid session handle") {
            ADD_FAILURE() << last_error();
          }
        }
      });
    }
    // Free once the creates are under way.
    while (made.load() < round % kSenders) std::this_thread::yield();
    qel_sframe_session_free(tx);
    for (auto& th : threads) th.join();
    EXPECT_EQ(index_entries(tx), 0u) << "round " << round;
    for (const auto& list : handles) {
      for (uint32_t enc : list) {
        ByteBuffer b = qel_sframe_encrypt(enc, reinterpret_cast<const uint8_t*>("x"), 1, nullptr, 0);
        EXPECT_NE(b.data, nullptr) << last_error();
        qel_buffer_free(b);
        qel_sframe_encryptor_free(enc);
      }
    }
  }
}

}  // namespace
