// SFrame encrypt and decrypt of audio-sized and large video frames, beside
// the bare AES-GCM seal and open of the same sizes, so the cost of headers,
// counters, replay windows and key lookup shows as the difference.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/crypto.h"
#include "sframe/encryptor.h"
#include "sframe/session.h"

namespace {

using namespace quendrel;
using namespace quendrel::sframe;

constexpr uint64_t kEpoch = 3;
const SecretBytes& base_key() {
  static const SecretBytes k(Bytes(32, 0x33));
  return k;
}

crypto::Aead aead_of(SFrameSuite s) { return (*cipher_suite(s)).aead; }

void BM_SFrameEncrypt(benchmark::State& st) {
  auto suite = *cipher_suite(static_cast<SFrameSuite>(st.range(0)));
  SFrameEncryptor enc = create_encryptor(base_key().view(), kEpoch, 5, suite);
  Bytes payload(static_cast<size_t>(st.range(1)), 0xA5);
  Bytes metadata(12, 0x01);
  for (auto _ : st) {
    auto f = sframe_encrypt(enc, payload, metadata);
    benchmark::DoNotOptimize(f);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

void BM_SFrameDecrypt(benchmark::State& st) {
  auto suite = *cipher_suite(static_cast<SFrameSuite>(st.range(0)));
  SFrameEncryptor enc = create_encryptor(base_key().view(), kEpoch, 5, suite);
  Bytes payload(static_cast<size_t>(st.range(1)), 0xA5);
  Bytes metadata(12, 0x01);
  // A ring of distinct frames; each opens once per session, so the session
  // is replaced (untimed) whenever the ring starts over.
  std::vector<Bytes> ring;
  for (size_t i = 0; i < 256; ++i) ring.push_back(*sframe_encrypt(enc, payload, metadata));
  SFrameSession session(suite, base_key(), kEpoch);
  size_t next = 0;
  for (auto _ : st) {
    if (next == ring.size()) {
      st.PauseTiming();
      session = SFrameSession(suite, base_key(), kEpoch);
      next = 0;
      st.ResumeTiming();
    }
    auto d = session.decrypt(ring[next++], metadata);
    if (!d.ok()) st.SkipWithError(d.error().message.c_str());
    benchmark::DoNotOptimize(d);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

void BM_RawAesGcmSeal(benchmark::State& st) {
  auto aead = aead_of(static_cast<SFrameSuite>(st.range(0)));
  Bytes key(crypto::aead_key_size(aead), 0x44), nonce(crypto::kAeadNonceSize, 0x01);
  Bytes payload(static_cast<size_t>(st.range(1)), 0xA5), aad(16, 0x02);
  for (auto _ : st) {
    auto c = crypto::aead_seal(aead, key, nonce, aad, payload);
    benchmark::DoNotOptimize(c);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

void BM_RawAesGcmOpen(benchmark::State& st) {
  auto aead = aead_of(static_cast<SFrameSuite>(st.range(0)));
  Bytes key(crypto::aead_key_size(aead), 0x44), nonce(crypto::kAeadNonceSize, 0x01);
  Bytes payload(static_cast<size_t>(st.range(1)), 0xA5), aad(16, 0x02);
  Bytes sealed = *crypto::aead_seal(aead, key, nonce, aad, payload);
  for (auto _ : st) {
    auto p = crypto::aead_open(aead, key, nonce, aad, sealed);
    benchmark::DoNotOptimize(p);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(1));
}

// Arguments: suite selector (0 AES-128-GCM, 1 AES-256-GCM), frame size.
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"suite", "bytes"});
  for (int64_t s : {0, 1}) {
    for (int64_t n : {1200, 65536}) b->Args({s, n});
  }
}

BENCHMARK(BM_SFrameEncrypt)->Apply(sizes);
BENCHMARK(BM_RawAesGcmSeal)->Apply(sizes);
BENCHMARK(BM_SFrameDecrypt)->Apply(sizes);
BENCHMARK(BM_RawAesGcmOpen)->Apply(sizes);

}  // namespace
