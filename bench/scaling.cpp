// How the C interface scales across cores. With 1, 2, 4, ... threads up to
// the processor count, each thread runs a road on objects of its own, as a
// host serving many sessions in one process does:
//   - the audio road: vux_client_send on one member, qel_node_on_wire on the
//     other, 160 B, between two members of a real MLS group;
//   - SFrame: qel_sframe_encrypt and qel_sframe_decrypt of a 1200 B frame.
// Beside each, every thread does the same raw cipher work on its own cipher
// contexts (ChaCha20-Poly1305 and AES-128-GCM seal plus open of the same
// sizes): the most the machine itself gives. Each thread's objects and
// contexts are made before the timed loop starts.
//
// The table after the run prints each road's speed-up over one thread and
// its ratio to the raw speed-up at the same thread count. On a machine that
// other work shares, raw speed-ups fall too; the ratio compares both under
// the same load, repetitions interleaved.
//
// Last, threads that share one node and one MLS session on each side: their
// calls are serialised by those objects' mutexes by design, so this prints a
// speed-up with no goal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quendrel.h"
#include "support/member_pair.h"
#include "support/raw_aead.h"
#include "support/ratios.h"

namespace {

using quendrel::bench::RawAead;

[[noreturn]] void die(const char* what) {
  char* e = qel_last_error();
  std::fprintf(stderr, "scaling bench: %s: %s\n", what, e);
  qel_string_free(e);
  std::abort();
}


int processors() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

constexpr size_t kAudioFrame = 160;
constexpr size_t kMediaFrame = 1200;
constexpr size_t kMetadata = 12;

using Pair = quendrel::bench::MemberPair;

// One frame of the audio road: sent by a's node through client, received by
// b's node, the events freed as a host frees them.
void audio_frame(const Pair& pair, uint32_t client, uint32_t source, uint64_t ts, const uint8_t* opus) {
  ByteBuffer sent = vux_client_send(client, pair.node_a, pair.mls_a, 1, source, ts, opus, kAudioFrame, 0);
  if (sent.data == nullptr) die("vux_client_send");
  // The first four bytes are the tag; the node takes the envelope after it.
  char* events = qel_node_on_wire(pair.node_b, pair.mls_b, sent.data + 4, sent.len - 4);
  qel_buffer_free(sent);
  benchmark::DoNotOptimize(events);
  qel_string_free(events);
}

void BM_AudioRoadThreads(benchmark::State& state) {
  Pair pair;
  const uint32_t client = vux_client_create();
  const std::vector<uint8_t> opus(kAudioFrame, 0x5A);
  uint64_t ts = 0;
  for (auto _ : state) audio_frame(pair, client, 7, ts += 960, opus.data());
  vux_client_destroy(client);
}

std::array<uint8_t, 12> nonce_of(uint64_t n) {
  std::array<uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return out;
}

// The audio road's cipher work: one seal and one open of 160 B, each side on
// its own context.
void BM_RawChaChaThreads(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 0x33), payload(kAudioFrame, 0x5A);
  RawAead sender(RawAead::kChaCha20Poly1305, key), receiver(RawAead::kChaCha20Poly1305, key);
  std::vector<uint8_t> sealed(payload.size() + 16), opened(payload.size());
  uint64_t n = 0;
  for (auto _ : state) {
    const auto nonce = nonce_of(++n);
    sender.seal(nonce.data(), nullptr, 0, payload.data(), payload.size(), sealed.data());
    if (!receiver.open(nonce.data(), nullptr, 0, sealed.data(), payload.size(), opened.data())) die("raw open");
    benchmark::DoNotOptimize(opened.data());
  }
}

const std::string kLabel = "media";

// A member's group with a receiving SFrame session and sender 5's encryptor.
struct Media {
  uint32_t mls = 0, session = 0, encryptor = 0;
  Media() {
    mls = qel_mls_create(reinterpret_cast<const uint8_t*>("alice"), 5);
    session = qel_sframe_session_create(mls, 0, kLabel.data(), kLabel.size());
    encryptor = qel_sframe_encryptor_create(mls, session, 5, 0, kLabel.data(), kLabel.size());
    if (mls == 0 || session == 0 || encryptor == 0) die("SFrame set-up");
  }
  ~Media() {
    qel_sframe_encryptor_free(encryptor);
    qel_sframe_session_free(session);
    qel_mls_destroy(mls);
  }
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;
};

void BM_SFrameThreads(benchmark::State& state) {
  Media media;
  const std::vector<uint8_t> payload(kMediaFrame, 0xA5), metadata(kMetadata, 0x01);
  for (auto _ : state) {
    ByteBuffer frame =
        qel_sframe_encrypt(media.encryptor, payload.data(), payload.size(), metadata.data(), metadata.size());
    if (frame.data == nullptr) die("encrypt");
    ByteBuffer plain = qel_sframe_decrypt(media.session, frame.data, frame.len, metadata.data(), metadata.size(),
                                          nullptr);
    if (plain.data == nullptr) die("decrypt");
    qel_buffer_free(frame);
    qel_buffer_free(plain);
  }
}

// SFrame's cipher work: AES-128-GCM seal and open of 1200 B with the
// associated data of an SFrame frame (metadata and a 6-byte header).
void BM_RawAesGcmThreads(benchmark::State& state) {
  const std::vector<uint8_t> key(16, 0x44), aad(kMetadata + 6, 0x02), payload(kMediaFrame, 0xA5);
  RawAead sender(RawAead::kAes128Gcm, key), receiver(RawAead::kAes128Gcm, key);
  std::vector<uint8_t> sealed(payload.size() + 16), opened(payload.size());
  uint64_t n = 0;
  for (auto _ : state) {
    const auto nonce = nonce_of(++n);
    sender.seal(nonce.data(), aad.data(), aad.size(), payload.data(), payload.size(), sealed.data());
    if (!receiver.open(nonce.data(), aad.data(), aad.size(), sealed.data(), payload.size(), opened.data()))
      die("raw open");
    benchmark::DoNotOptimize(opened.data());
  }
}

// One pair of members for every thread: made by the first thread before the
// timed loop, whose start all threads wait for, and ended by it after the
// loop, whose end they all wait for too.
std::unique_ptr<Pair> shared_pair;

void BM_SharedAudioRoadThreads(benchmark::State& state) {
  if (state.thread_index() == 0) shared_pair = std::make_unique<Pair>();
  // Each thread sends its own media source through its own client.
  const uint32_t client = vux_client_create();
  const uint32_t source = 100 + static_cast<uint32_t>(state.thread_index());
  const std::vector<uint8_t> opus(kAudioFrame, 0x5A);
  uint64_t ts = 0;
  for (auto _ : state) audio_frame(*shared_pair, client, source, ts += 960, opus.data());
  vux_client_destroy(client);
  if (state.thread_index() == 0) shared_pair.reset();
}

void threads(benchmark::internal::Benchmark* b) { b->ThreadRange(1, processors())->UseRealTime(); }

BENCHMARK(BM_AudioRoadThreads)->Apply(threads);
BENCHMARK(BM_RawChaChaThreads)->Apply(threads);
BENCHMARK(BM_SFrameThreads)->Apply(threads);
BENCHMARK(BM_RawAesGcmThreads)->Apply(threads);
BENCHMARK(BM_SharedAudioRoadThreads)->Apply(threads);

QUENDREL_BENCH_SCALING("audio road, 160 B (raw: ChaCha20-Poly1305 seal + open), own objects per thread",
                       "BM_AudioRoadThreads", "BM_RawChaChaThreads", 0.8);
QUENDREL_BENCH_SCALING("SFrame encrypt + decrypt, 1200 B (raw: AES-128-GCM seal + open), own objects per thread",
                       "BM_SFrameThreads", "BM_RawAesGcmThreads", 0.8);
QUENDREL_BENCH_SCALING("audio road, 160 B, all threads on one node and one MLS session per side (serialised by "
                       "design)",
                       "BM_SharedAudioRoadThreads", "", 0);

}  // namespace
