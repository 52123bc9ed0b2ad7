// SFrame encrypt and decrypt through the C interface, as a host calls them
// (handle lookup, header, counter, replay window, a new buffer handed out and
// freed), beside raw AES-GCM seal and open of the same sizes on one reused
// context: the difference is what the library adds to the cipher. Then what
// an outsider without keys makes a receiver do: forged frames under KIDs whose
// keys are not at hand, against forged frames of a KID whose keys are.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quendrel.h"
#include "support/paired.h"
#include "support/raw_aead.h"
#include "support/ratios.h"

namespace {

using quendrel::bench::RawAead;

constexpr size_t kMetadata = 12;
const std::string kLabel = "media";

[[noreturn]] void die(const char* what) {
  char* e = qel_last_error();
  std::fprintf(stderr, "sframe bench: %s: %s\n", what, e);
  qel_string_free(e);
  std::abort();
}

// One member's group with a receiving session and an encryptor of sender 5.
struct Media {
  uint32_t mls = 0, session = 0, encryptor = 0;
  explicit Media(uint8_t suite) {
    mls = qel_mls_create(reinterpret_cast<const uint8_t*>("alice"), 5);
    session = qel_sframe_session_create(mls, suite, kLabel.data(), kLabel.size());
    encryptor = qel_sframe_encryptor_create(mls, session, 5, suite, kLabel.data(), kLabel.size());
    if (mls == 0 || session == 0 || encryptor == 0) die("set-up");
  }
  ~Media() {
    qel_sframe_encryptor_free(encryptor);
    qel_sframe_session_free(session);
    qel_mls_destroy(mls);
  }
};

// Frames come from the wire, so each decrypt reads a frame it has not read
// before: both the library and the raw baseline below run over a ring of
// distinct frames of about 1 MiB (at least 16 frames). Every frame opens only
// once per session, so each round of the ring gets a new session, untimed.
// A session sets a sender's keys up at the sender's first frame, once for
// the session's life (as the raw baseline keys its context once, untimed),
// so the ring's first frame opens untimed too: with 16 frames of 64 KiB per
// session, that set-up alone was 2% of every timed frame.
size_t ring_size(size_t frame) { return std::max<size_t>(16, (size_t{1} << 20) / frame); }

// Operations per batch of a paired benchmark: about 128 KiB of frames, at
// most 256 frames, and fewer than a ring holds.
size_t batch_of(size_t frame) {
  return std::clamp<size_t>((size_t{1} << 17) / frame, 2, std::min<size_t>(256, ring_size(frame) - 1));
}

// One frame per step(): arguments suite selector and frame size, as in
// sizes() below.
class Sealing {
 public:
  explicit Sealing(const benchmark::State& st)
      : media_(static_cast<uint8_t>(st.range(0))), payload_(static_cast<size_t>(st.range(1)), 0xA5) {}

  void step() {
    ByteBuffer frame = qel_sframe_encrypt(media_.encryptor, payload_.data(), payload_.size(), metadata_.data(),
                                          metadata_.size());
    benchmark::DoNotOptimize(frame.data);
    qel_buffer_free(frame);
  }

 private:
  Media media_;
  const std::vector<uint8_t> payload_, metadata_ = std::vector<uint8_t>(kMetadata, 0x01);
};

class Opening {
 public:
  explicit Opening(const benchmark::State& st) : suite_(static_cast<uint8_t>(st.range(0))), media_(suite_) {
    const std::vector<uint8_t> payload(static_cast<size_t>(st.range(1)), 0xA5);
    for (size_t i = 0; i < ring_size(payload.size()); ++i) {
      ByteBuffer f = qel_sframe_encrypt(media_.encryptor, payload.data(), payload.size(), metadata_.data(),
                                        metadata_.size());
      if (f.data == nullptr) die("encrypt");
      ring_.emplace_back(f.data, f.data + f.len);
      qel_buffer_free(f);
    }
    next_ = ring_.size();
  }
  ~Opening() { qel_sframe_session_free(receiver_); }

  // Frames of the ring the current session has not opened yet.
  size_t left() const { return ring_.size() - next_; }

  // A new session that has heard the sender's first frame.
  void renew() {
    qel_sframe_session_free(receiver_);
    receiver_ = qel_sframe_session_create(media_.mls, suite_, kLabel.data(), kLabel.size());
    next_ = 0;
    step();
  }

  void step() {
    const std::vector<uint8_t>& f = ring_[next_++];
    uint32_t sender = 0;
    ByteBuffer plain =
        qel_sframe_decrypt(receiver_, f.data(), f.size(), metadata_.data(), metadata_.size(), &sender);
    if (plain.data == nullptr) die("decrypt");
    qel_buffer_free(plain);
  }

 private:
  const uint8_t suite_;
  Media media_;
  const std::vector<uint8_t> metadata_ = std::vector<uint8_t>(kMetadata, 0x01);
  std::vector<std::vector<uint8_t>> ring_;
  uint32_t receiver_ = 0;
  size_t next_ = 0;
};

RawAead::Cipher raw_cipher(int64_t suite) { return suite == 0 ? RawAead::kAes128Gcm : RawAead::kAes256Gcm; }
std::vector<uint8_t> raw_key(int64_t suite) { return std::vector<uint8_t>(suite == 0 ? 16 : 32, 0x44); }

// The associated data of the frames the library seals and opens here:
// metadata and a header of 6 or 7 bytes (config byte, the 3-byte KID of
// sender 5, a counter past 255). GHASH takes associated data in 16-byte
// blocks, so a shorter stand-in would spare the baseline one block per frame.
constexpr size_t kRawAad = kMetadata + 6;

class RawSealing {
 public:
  explicit RawSealing(const benchmark::State& st)
      : aead_(raw_cipher(st.range(0)), raw_key(st.range(0))),
        payload_(static_cast<size_t>(st.range(1)), 0xA5),
        out_(payload_.size() + 16) {}

  void step() {
    aead_.seal(nonce_.data(), aad_.data(), aad_.size(), payload_.data(), payload_.size(), out_.data());
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  RawAead aead_;
  const std::vector<uint8_t> nonce_ = std::vector<uint8_t>(12, 0x01), aad_ = std::vector<uint8_t>(kRawAad, 0x02);
  const std::vector<uint8_t> payload_;
  std::vector<uint8_t> out_;
};

// The same ring of distinct messages as Opening reads.
class RawOpening {
 public:
  explicit RawOpening(const benchmark::State& st)
      : aead_(raw_cipher(st.range(0)), raw_key(st.range(0))), size_(static_cast<size_t>(st.range(1))), out_(size_) {
    const std::vector<uint8_t> payload(size_, 0xA5);
    for (size_t i = 0; i < ring_size(size_); ++i) {
      nonces_.emplace_back(12, static_cast<uint8_t>(i));
      ring_.emplace_back(size_ + 16);
      aead_.seal(nonces_.back().data(), aad_.data(), aad_.size(), payload.data(), size_, ring_.back().data());
    }
  }

  void step() {
    const size_t i = next_++ % ring_.size();
    if (!aead_.open(nonces_[i].data(), aad_.data(), aad_.size(), ring_[i].data(), size_, out_.data())) std::abort();
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  RawAead aead_;
  const std::vector<uint8_t> aad_ = std::vector<uint8_t>(kRawAad, 0x02);
  const size_t size_;
  std::vector<std::vector<uint8_t>> nonces_, ring_;
  std::vector<uint8_t> out_;
  size_t next_ = 0;
};

void BM_SFrameEncrypt(benchmark::State& st) {
  Sealing sealing(st);
  for (auto _ : st) sealing.step();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

void BM_SFrameDecrypt(benchmark::State& st) {
  Opening opening(st);
  opening.renew();
  for (auto _ : st) {
    if (opening.left() == 0) {
      st.PauseTiming();
      opening.renew();
      st.ResumeTiming();
    }
    opening.step();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

void BM_RawAesGcmSeal(benchmark::State& st) {
  RawSealing sealing(st);
  for (auto _ : st) sealing.step();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

void BM_RawAesGcmOpen(benchmark::State& st) {
  RawOpening opening(st);
  for (auto _ : st) opening.step();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

// A forged 24-byte frame of sender's KID in epoch 0 (where a lone member's
// group stands), sender 1 to 65535, CTR 0 to 7: a header of 4 or 5 bytes,
// then bytes that no key opens.
std::vector<uint8_t> forged_frame(uint32_t sender, uint8_t ctr) {
  const uint32_t kid = sender << 16;
  std::vector<uint8_t> f{0};
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (f.size() > 1 || (kid >> shift) != 0) f.push_back(static_cast<uint8_t>(kid >> shift));
  }
  f[0] = static_cast<uint8_t>(0x80 | (f.size() - 2) << 4 | ctr);
  f.resize(24, 0x5C);
  return f;
}

// Forged frames under kKids KIDs in turn, none of whose keys the receiver has
// set up in a cipher context (more KIDs than it keeps contexts for), after
// each KID's first frame: what the receiver does for a KID it has already
// derived keys for. Set against forged frames of the one KID whose frames
// opened and whose keys are at hand.
constexpr uint32_t kForgedKids = 1024;
constexpr uint32_t kFirstForgedSender = 1000;

void refuse(uint32_t receiver, const std::vector<uint8_t>& f) {
  ByteBuffer plain = qel_sframe_decrypt(receiver, f.data(), f.size(), nullptr, 0, nullptr);
  if (plain.data != nullptr) die("a forged frame opened");
}

void BM_SFrameForgedCachedKid(benchmark::State& st) {
  const uint8_t suite = static_cast<uint8_t>(st.range(0));
  Media media(suite);
  ByteBuffer genuine = qel_sframe_encrypt(media.encryptor, nullptr, 0, nullptr, 0);
  if (genuine.data == nullptr) die("encrypt");
  ByteBuffer opened = qel_sframe_decrypt(media.session, genuine.data, genuine.len, nullptr, 0, nullptr);
  if (opened.data == nullptr) die("decrypt");
  qel_buffer_free(opened);
  qel_buffer_free(genuine);
  // As many distinct frames as the cycling run reads, all of sender 5 and
  // ahead of its window.
  std::vector<std::vector<uint8_t>> ring;
  for (uint32_t i = 0; i < kForgedKids; ++i) {
    ring.push_back(forged_frame(5, static_cast<uint8_t>(1 + i % 7)));
    ring.back()[4] = static_cast<uint8_t>(i);
    ring.back()[5] = static_cast<uint8_t>(i >> 8);
  }
  size_t next = 0;
  for (auto _ : st) refuse(media.session, ring[next++ % ring.size()]);
}

void BM_SFrameForgedKidsCycling(benchmark::State& st) {
  const uint8_t suite = static_cast<uint8_t>(st.range(0));
  Media media(suite);
  std::vector<std::vector<uint8_t>> ring;
  for (uint32_t i = 0; i < kForgedKids; ++i) ring.push_back(forged_frame(kFirstForgedSender + i, 1));
  for (const auto& f : ring) refuse(media.session, f);  // each KID's first frame, untimed
  size_t next = 0;
  for (auto _ : st) refuse(media.session, ring[next++ % ring.size()]);
}

// The first forged frame of each KID: a new session, untimed, whenever the
// epoch's 65536 KIDs are used up.
void BM_SFrameForgedNewKid(benchmark::State& st) {
  const uint8_t suite = static_cast<uint8_t>(st.range(0));
  Media media(suite);
  uint32_t receiver = qel_sframe_session_create(media.mls, suite, kLabel.data(), kLabel.size());
  // The frames of senders 256 to 65535, whose KIDs all take four bytes.
  std::vector<uint8_t> f = forged_frame(256, 1);
  uint32_t sender = 256;
  for (auto _ : st) {
    if (sender == 65536) {
      st.PauseTiming();
      qel_sframe_session_free(receiver);
      receiver = qel_sframe_session_create(media.mls, suite, kLabel.data(), kLabel.size());
      sender = 256;
      st.ResumeTiming();
    }
    f[1] = static_cast<uint8_t>(sender >> 8);
    f[2] = static_cast<uint8_t>(sender);
    ++sender;
    refuse(receiver, f);
  }
  qel_sframe_session_free(receiver);
}

void suites(benchmark::internal::Benchmark* b) { b->ArgNames({"suite"})->Arg(0)->Arg(1); }

BENCHMARK(BM_SFrameForgedCachedKid)->Apply(suites);
BENCHMARK(BM_SFrameForgedKidsCycling)->Apply(suites);
BENCHMARK(BM_SFrameForgedNewKid)->Apply(suites);

// Arguments: suite selector (0 AES-128-GCM, 1 AES-256-GCM), frame size.
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"suite", "bytes"});
  for (int64_t s : {0, 1}) {
    for (int64_t n : {64, 1200, 16384, 65536}) b->Args({s, n});
  }
}

BENCHMARK(BM_SFrameEncrypt)->Apply(sizes);
BENCHMARK(BM_RawAesGcmSeal)->Apply(sizes);
BENCHMARK(BM_SFrameDecrypt)->Apply(sizes);
BENCHMARK(BM_RawAesGcmOpen)->Apply(sizes);

// The goals: the same work as above, the library's and the raw cipher's in
// alternating batches (support/paired.h), so that the ratio does not depend
// on how a shared machine's speed moved between two benchmarks.
void BM_SFrameEncryptVsRaw(benchmark::State& st) {
  Sealing sealing(st);
  RawSealing raw(st);
  quendrel::bench::run_paired(st, batch_of(static_cast<size_t>(st.range(1))), [&] { sealing.step(); },
                              [&] { raw.step(); });
}

void BM_SFrameDecryptVsRaw(benchmark::State& st) {
  Opening opening(st);
  RawOpening raw(st);
  const size_t batch = batch_of(static_cast<size_t>(st.range(1)));
  // A batch never runs past the ring: a new session, untimed, first.
  quendrel::bench::run_paired(
      st, batch, [&] { opening.step(); }, [&] { raw.step(); },
      [&] {
        if (opening.left() < batch) opening.renew();
      });
}

BENCHMARK(BM_SFrameEncryptVsRaw)->Apply(sizes);
BENCHMARK(BM_SFrameDecryptVsRaw)->Apply(sizes);

#define SFRAME_RATIOS(suite, name, bytes, goal)                                                   \
  QUENDREL_BENCH_PAIRED_RATIO("SFrame encrypt / raw " name ", " #bytes " B",                     \
                              "BM_SFrameEncryptVsRaw/suite:" #suite "/bytes:" #bytes, goal);      \
  QUENDREL_BENCH_PAIRED_RATIO("SFrame decrypt / raw " name ", " #bytes " B",                     \
                              "BM_SFrameDecryptVsRaw/suite:" #suite "/bytes:" #bytes, goal)

SFRAME_RATIOS(0, "AES-128-GCM", 1200, 1.2);
SFRAME_RATIOS(0, "AES-128-GCM", 65536, 1.05);
SFRAME_RATIOS(1, "AES-256-GCM", 1200, 1.2);
SFRAME_RATIOS(1, "AES-256-GCM", 65536, 1.05);

}  // namespace

QUENDREL_BENCH_RATIO("SFrame forged frames, 1024 KIDs in turn / one cached KID, AES-128-GCM",
                     "BM_SFrameForgedKidsCycling/suite:0", "BM_SFrameForgedCachedKid/suite:0", 3.0);
QUENDREL_BENCH_RATIO("SFrame forged frames, 1024 KIDs in turn / one cached KID, AES-256-GCM",
                     "BM_SFrameForgedKidsCycling/suite:1", "BM_SFrameForgedCachedKid/suite:1", 3.0);
// The key schedule of a KID, run once per KID over a session's life.
QUENDREL_BENCH_RATIO("SFrame forged frame of a new KID / one cached KID, AES-128-GCM",
                     "BM_SFrameForgedNewKid/suite:0", "BM_SFrameForgedCachedKid/suite:0", 10.0);
QUENDREL_BENCH_RATIO("SFrame forged frame of a new KID / one cached KID, AES-256-GCM",
                     "BM_SFrameForgedNewKid/suite:1", "BM_SFrameForgedCachedKid/suite:1", 10.0);
