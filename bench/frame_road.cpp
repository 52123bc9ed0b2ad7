// The road of one frame between two members: node_send on the sender (number,
// seal under the stream's key of the epoch, encode) and qel_node_on_wire on
// the receiver (decode, check, open, report as JSON), for a small audio
// payload and a full-size one, between two members of one real MLS group.
// Beside it, raw ChaCha20-Poly1305 seal plus open of the same sizes, and the
// two exporter derivations (one per side) that the road makes once per stream
// type and epoch.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "ffi/node_registry.h"
#include "mls/crypto/labeled.h"
#include "node/send.h"
#include "quendrel.h"
#include "support/member_pair.h"
#include "support/paired.h"
#include "support/raw_aead.h"
#include "support/ratios.h"

namespace {

using namespace quendrel;

const Bytes kExporterSecret(32, 0x44);

Bytes label_of(uint8_t stream_type) {
  static const char* labels[] = {"qel/control", "qel/audio", "qel/text", "qel/signal"};
  return to_bytes(std::string_view(labels[stream_type & 3]));
}

std::array<uint8_t, crypto::kAeadNonceSize> nonce_of(uint32_t seq) {
  std::array<uint8_t, crypto::kAeadNonceSize> n{};
  for (int i = 0; i < 4; ++i) n[i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  return n;
}

[[noreturn]] void die(const char* what) {
  char* e = qel_last_error();
  std::fprintf(stderr, "frame_road: %s: %s\n", what, e);
  qel_string_free(e);
  std::abort();
}


// One frame of the road per step(), between two members of a real group.
class FrameRoad {
 public:
  explicit FrameRoad(size_t size)
      : payload_(size, 0x5A), node_(ffi::lookup_node(pair_.node_a)), mls_(ffi::lookup_mls_group(pair_.mls_a)) {}

  void step() {
    // The sent frame is the buffer a host would hand on; the receiver reads
    // its envelope where it stands.
    node::SentFrame sent;
    {
      // As a client send holds them: node, then MLS session.
      std::lock_guard node_lock(node_.mutex());
      std::lock_guard mls_lock(mls_.mutex());
      ffi::SessionFrameCipher cipher(mls_.object());
      auto result = node::send_payload(node_.object(), cipher, 0, node::StreamType::kAudio, payload_, 0);
      if (!result.ok()) die(result.error().message.c_str());
      sent = std::move(result).value();
    }
    const ByteView envelope = sent.envelope();
    char* events = qel_node_on_wire(pair_.node_b, pair_.mls_b, envelope.data(), envelope.size());
    benchmark::DoNotOptimize(events);
    qel_string_free(events);
  }

 private:
  bench::MemberPair pair_;
  const Bytes payload_;
  ffi::CellRef<node::Node> node_;
  ffi::CellRef<session::MlsSession> mls_;
};

// The raw baseline: seal and open of the same size with ChaCha20-Poly1305 on
// one reused context per side, each frame with its own nonce.
class RawSealOpen {
 public:
  explicit RawSealOpen(size_t size)
      : payload_(size, 0x5A), sealed_(size + 16), opened_(size), sender_(kCipher, key_), receiver_(kCipher, key_) {}

  void step() {
    const auto nonce = nonce_of(++seq_);
    sender_.seal(nonce.data(), nullptr, 0, payload_.data(), payload_.size(), sealed_.data());
    if (!receiver_.open(nonce.data(), nullptr, 0, sealed_.data(), payload_.size(), opened_.data())) std::abort();
    benchmark::DoNotOptimize(opened_.data());
  }

 private:
  static constexpr bench::RawAead::Cipher kCipher = bench::RawAead::kChaCha20Poly1305;
  const std::vector<uint8_t> key_ = std::vector<uint8_t>(32, 0x33);
  const std::vector<uint8_t> payload_;
  std::vector<uint8_t> sealed_, opened_;
  bench::RawAead sender_, receiver_;
  uint32_t seq_ = 0;
};

void BM_FrameRoad(benchmark::State& state) {
  FrameRoad road(static_cast<size_t>(state.range(0)));
  for (auto _ : state) road.step();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameRoad)->Arg(160)->Arg(1200);

void BM_ChaCha20Poly1305SealOpen(benchmark::State& state) {
  RawSealOpen raw(static_cast<size_t>(state.range(0)));
  for (auto _ : state) raw.step();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305SealOpen)->Arg(160)->Arg(1200);

// The goals: the road and the raw cipher in alternating batches
// (support/paired.h).
void BM_FrameRoadVsRaw(benchmark::State& state) {
  FrameRoad road(static_cast<size_t>(state.range(0)));
  RawSealOpen raw(static_cast<size_t>(state.range(0)));
  bench::run_paired(state, 128, [&] { road.step(); }, [&] { raw.step(); });
}
BENCHMARK(BM_FrameRoadVsRaw)->Arg(160)->Arg(1200);

QUENDREL_BENCH_PAIRED_RATIO("frame road / raw ChaCha20-Poly1305 seal+open, 160 B", "BM_FrameRoadVsRaw/160", 1.3);
QUENDREL_BENCH_PAIRED_RATIO("frame road / raw ChaCha20-Poly1305 seal+open, 1200 B", "BM_FrameRoadVsRaw/1200", 1.5);

// The sender's and the receiver's derivation of one frame key.
void BM_TwoFrameKeyExports(benchmark::State& state) {
  const Bytes label = label_of(1);
  for (auto _ : state) {
    auto a = mls::mls_export(kExporterSecret, label, {}, 32);
    auto b = mls::mls_export(kExporterSecret, label, {}, 32);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_TwoFrameKeyExports);

}  // namespace
