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

Bytes take(ByteBuffer b, const char* what) {
  if (b.data == nullptr) die(what);
  Bytes out(b.data, b.data + b.len);
  qel_buffer_free(b);
  return out;
}

void BM_FrameRoad(benchmark::State& state) {
  const uint32_t sender_mls = qel_mls_create(reinterpret_cast<const uint8_t*>("alice"), 5);
  const uint32_t receiver_mls = qel_mls_create(reinterpret_cast<const uint8_t*>("bob"), 3);
  if (sender_mls == 0 || receiver_mls == 0) die("qel_mls_create");
  const Bytes kp = take(qel_mls_export_key_package(receiver_mls), "key package");
  const Bytes welcome = take(qel_mls_invite(sender_mls, kp.data(), kp.size()), "invite");
  if (!qel_mls_accept_welcome(receiver_mls, welcome.data(), welcome.size())) die("accept welcome");
  uint8_t gid[16];
  if (!qel_mls_group_id(sender_mls, gid)) die("group id");
  const uint32_t sender = qel_node_create(1, gid);
  const uint32_t receiver = qel_node_create(2, gid);
  qel_node_bootstrap_creator(sender, 0);
  qel_node_bootstrap_creator(receiver, 0);
  qel_string_free(qel_node_drain_events(receiver));
  auto node = ffi::lookup_node(sender);
  auto mls = ffi::lookup_mls_group(sender_mls);
  const Bytes payload(static_cast<size_t>(state.range(0)), 0x5A);

  for (auto _ : state) {
    // The sent frame is the buffer a host would hand on; the receiver reads
    // its envelope where it stands.
    node::SentFrame sent;
    {
      // As a client send holds them: node, then MLS session.
      std::lock_guard node_lock(node.mutex());
      std::lock_guard mls_lock(mls.mutex());
      ffi::SessionFrameCipher cipher(mls.object());
      auto result = node::send_payload(node.object(), cipher, 0, node::StreamType::kAudio, payload, 0);
      if (!result.ok()) die(result.error().message.c_str());
      sent = std::move(result).value();
    }
    const ByteView envelope = sent.envelope();
    char* events = qel_node_on_wire(receiver, receiver_mls, envelope.data(), envelope.size());
    benchmark::DoNotOptimize(events);
    qel_string_free(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  qel_node_destroy(sender);
  qel_node_destroy(receiver);
  qel_mls_destroy(sender_mls);
  qel_mls_destroy(receiver_mls);
}
BENCHMARK(BM_FrameRoad)->Arg(160)->Arg(1200);

// The raw baseline: seal and open of the same size with ChaCha20-Poly1305 on
// one reused context per side, each frame with its own nonce.
void BM_ChaCha20Poly1305SealOpen(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 0x33), payload(static_cast<size_t>(state.range(0)), 0x5A);
  bench::RawAead sender(bench::RawAead::kChaCha20Poly1305, key), receiver(bench::RawAead::kChaCha20Poly1305, key);
  std::vector<uint8_t> sealed(payload.size() + 16), opened(payload.size());
  uint32_t seq = 0;
  for (auto _ : state) {
    const auto nonce = nonce_of(++seq);
    sender.seal(nonce.data(), nullptr, 0, payload.data(), payload.size(), sealed.data());
    if (!receiver.open(nonce.data(), nullptr, 0, sealed.data(), payload.size(), opened.data())) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305SealOpen)->Arg(160)->Arg(1200);

QUENDREL_BENCH_RATIO("frame road / raw ChaCha20-Poly1305 seal+open, 160 B", "BM_FrameRoad/160",
                     "BM_ChaCha20Poly1305SealOpen/160", 1.3);
QUENDREL_BENCH_RATIO("frame road / raw ChaCha20-Poly1305 seal+open, 1200 B", "BM_FrameRoad/1200",
                     "BM_ChaCha20Poly1305SealOpen/1200", 1.5);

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
