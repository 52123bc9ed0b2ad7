// SFrame encrypt and decrypt through the C interface, as a host calls them
// (handle lookup, header, counter, replay window, a new buffer handed out and
// freed), beside raw AES-GCM seal and open of the same sizes on one reused
// context: the difference is what the library adds to the cipher.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quendrel.h"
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

void BM_SFrameEncrypt(benchmark::State& st) {
  Media media(static_cast<uint8_t>(st.range(0)));
  const std::vector<uint8_t> payload(static_cast<size_t>(st.range(1)), 0xA5), metadata(kMetadata, 0x01);
  for (auto _ : st) {
    ByteBuffer frame = qel_sframe_encrypt(media.encryptor, payload.data(), payload.size(), metadata.data(),
                                          metadata.size());
    benchmark::DoNotOptimize(frame.data);
    qel_buffer_free(frame);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

// Frames come from the wire, so each decrypt reads a frame it has not read
// before: both the library and the raw baseline below run over a ring of
// distinct frames of about 1 MiB (at least 16 frames). Every frame opens only
// once per session, so each round of the ring gets a new session, untimed.
size_t ring_size(size_t frame) { return std::max<size_t>(16, (size_t{1} << 20) / frame); }

void BM_SFrameDecrypt(benchmark::State& st) {
  const uint8_t suite = static_cast<uint8_t>(st.range(0));
  Media media(suite);
  const std::vector<uint8_t> payload(static_cast<size_t>(st.range(1)), 0xA5), metadata(kMetadata, 0x01);
  std::vector<std::vector<uint8_t>> ring;
  for (size_t i = 0; i < ring_size(payload.size()); ++i) {
    ByteBuffer f = qel_sframe_encrypt(media.encryptor, payload.data(), payload.size(), metadata.data(),
                                      metadata.size());
    if (f.data == nullptr) die("encrypt");
    ring.emplace_back(f.data, f.data + f.len);
    qel_buffer_free(f);
  }
  uint32_t receiver = qel_sframe_session_create(media.mls, suite, kLabel.data(), kLabel.size());
  size_t next = 0;
  for (auto _ : st) {
    if (next == ring.size()) {
      st.PauseTiming();
      qel_sframe_session_free(receiver);
      receiver = qel_sframe_session_create(media.mls, suite, kLabel.data(), kLabel.size());
      next = 0;
      st.ResumeTiming();
    }
    const std::vector<uint8_t>& f = ring[next++];
    uint32_t sender = 0;
    ByteBuffer plain = qel_sframe_decrypt(receiver, f.data(), f.size(), metadata.data(), metadata.size(), &sender);
    if (plain.data == nullptr) die("decrypt");
    qel_buffer_free(plain);
  }
  qel_sframe_session_free(receiver);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

RawAead::Cipher raw_cipher(int64_t suite) { return suite == 0 ? RawAead::kAes128Gcm : RawAead::kAes256Gcm; }

// The associated data of the frames the library seals and opens here:
// metadata and a header of 6 or 7 bytes (config byte, the 3-byte KID of
// sender 5, a counter past 255). GHASH takes associated data in 16-byte
// blocks, so a shorter stand-in would spare the baseline one block per frame.
constexpr size_t kRawAad = kMetadata + 6;

void BM_RawAesGcmSeal(benchmark::State& st) {
  RawAead aead(raw_cipher(st.range(0)), std::vector<uint8_t>(st.range(0) == 0 ? 16 : 32, 0x44));
  const std::vector<uint8_t> nonce(12, 0x01), aad(kRawAad, 0x02), payload(static_cast<size_t>(st.range(1)), 0xA5);
  std::vector<uint8_t> out(payload.size() + 16);
  for (auto _ : st) {
    aead.seal(nonce.data(), aad.data(), aad.size(), payload.data(), payload.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

void BM_RawAesGcmOpen(benchmark::State& st) {
  RawAead aead(raw_cipher(st.range(0)), std::vector<uint8_t>(st.range(0) == 0 ? 16 : 32, 0x44));
  const std::vector<uint8_t> aad(kRawAad, 0x02), payload(static_cast<size_t>(st.range(1)), 0xA5);
  // The same ring of distinct messages as the library's decrypt reads.
  std::vector<std::vector<uint8_t>> nonces, ring;
  for (size_t i = 0; i < ring_size(payload.size()); ++i) {
    nonces.emplace_back(12, static_cast<uint8_t>(i));
    ring.emplace_back(payload.size() + 16);
    aead.seal(nonces.back().data(), aad.data(), aad.size(), payload.data(), payload.size(), ring.back().data());
  }
  std::vector<uint8_t> out(payload.size());
  size_t next = 0;
  for (auto _ : st) {
    const size_t i = next++ % ring.size();
    if (!aead.open(nonces[i].data(), aad.data(), aad.size(), ring[i].data(), payload.size(), out.data())) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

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

#define SFRAME_RATIOS(suite, name, bytes, goal)                                                               \
  QUENDREL_BENCH_RATIO("SFrame encrypt / raw " name ", " #bytes " B",                                        \
                       "BM_SFrameEncrypt/suite:" #suite "/bytes:" #bytes,                                     \
                       "BM_RawAesGcmSeal/suite:" #suite "/bytes:" #bytes, goal);                              \
  QUENDREL_BENCH_RATIO("SFrame decrypt / raw " name ", " #bytes " B",                                        \
                       "BM_SFrameDecrypt/suite:" #suite "/bytes:" #bytes, "BM_RawAesGcmOpen/suite:" #suite   \
                       "/bytes:" #bytes, goal)

SFRAME_RATIOS(0, "AES-128-GCM", 1200, 1.2);
SFRAME_RATIOS(0, "AES-128-GCM", 65536, 1.05);
SFRAME_RATIOS(1, "AES-256-GCM", 1200, 1.2);
SFRAME_RATIOS(1, "AES-256-GCM", 65536, 1.05);

}  // namespace
