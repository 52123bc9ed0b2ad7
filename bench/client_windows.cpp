// The clients' windows keyed by ids a peer chooses, under ids picked against
// a plain hash (multiples of the table's bucket count, which the identity
// hash of integers sends to one bucket) and under ordinary ids. Each accept
// goes through the C interface, verdict included, with a window already
// holding 8192 ids; the patterned run may cost at most twice the ordinary.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "clients/dedupe_window.h"
#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"
#include "quendrel.h"
#include "support/ratios.h"

namespace {

using namespace quendrel;

constexpr uint32_t kIds = 8192;
constexpr uint64_t kEpoch = 5;

// The bucket count a table of kIds integers ends with, as the windows grow
// theirs; a dedupe window starts from its own reservation.
size_t buckets_after_filling(size_t reserve) {
  std::unordered_set<uint32_t> s;
  if (reserve != 0) s.reserve(reserve);
  for (uint32_t i = 0; i < kIds; ++i) s.insert(i);
  return s.bucket_count();
}

// Ordinary ids 1, 2, 3, ...; patterned ids B, 2B, 3B, ... for the bucket count B.
std::vector<uint32_t> ids(bool patterned, size_t buckets) {
  std::vector<uint32_t> out;
  for (uint32_t i = 1; i <= kIds; ++i) out.push_back(patterned ? i * static_cast<uint32_t>(buckets) : i);
  return out;
}

void expect_status(char* verdict, const char* status) {
  if (std::string(verdict).find(status) == std::string::npos) std::abort();
  qel_string_free(verdict);
}

// The timed part of each benchmark: accept(payload) -> verdict over the ring
// of payloads, round and round.
template <class Accept>
void accept_ring(benchmark::State& state, const std::vector<Bytes>& ring, Accept&& accept) {
  size_t next = 0;
  for (auto _ : state) {
    char* verdict = accept(ring[next++ % ring.size()]);
    benchmark::DoNotOptimize(verdict);
    qel_string_free(verdict);
  }
}

void BM_VuxAccept(benchmark::State& state) {
  const std::vector<uint32_t> sources = ids(state.range(0) != 0, buckets_after_filling(0));
  auto payload = [](uint32_t source, uint32_t seq) {
    clients::VuxPayload p;
    p.media_source_id = source;
    p.rtp_sequence = seq;
    p.key_phase = static_cast<uint32_t>(kEpoch);
    p.opus_frame = Bytes(160, 0x5A);
    return clients::encode_vux_payload(p, clients::PayloadFormat::kCbor);
  };
  const uint32_t client = vux_client_create();
  std::vector<Bytes> ring;
  for (uint32_t s : sources) {
    const Bytes first = payload(s, 1);
    expect_status(vux_client_accept(client, kEpoch, first.data(), first.size(), 0), "\"new\"");
    ring.push_back(payload(s, 1));
  }
  accept_ring(state, ring, [&](const Bytes& p) { return vux_client_accept(client, kEpoch, p.data(), p.size(), 0); });
  vux_client_destroy(client);
}
BENCHMARK(BM_VuxAccept)->ArgName("patterned")->Arg(0)->Arg(1);

void BM_ZynAccept(benchmark::State& state) {
  const std::vector<uint32_t> rids =
      ids(state.range(0) != 0, buckets_after_filling(clients::DedupeWindow<uint32_t>::kSetReserve));
  const uint32_t client = zyn_client_create();
  std::vector<Bytes> ring;
  for (uint32_t rid : rids) {
    clients::ZynSignal s;
    s.signal_type = 100;  // JOIN: no arguments to read
    s.request_id = rid;
    s.sender_id = 3;
    ring.push_back(clients::encode_zyn_signal(s, clients::PayloadFormat::kCbor));
    expect_status(zyn_client_accept(client, kEpoch, ring.back().data(), ring.back().size(), 0), "\"new\"");
  }
  accept_ring(state, ring, [&](const Bytes& p) { return zyn_client_accept(client, kEpoch, p.data(), p.size(), 0); });
  zyn_client_destroy(client);
}
BENCHMARK(BM_ZynAccept)->ArgName("patterned")->Arg(0)->Arg(1);

// Patterned pairs: senders that are multiples of the bucket count, each with
// message id 0, which a hash mixing the pair's members by addition sent to
// one bucket. Ordinary pairs: one sender's messages 1, 2, 3, ...
void BM_KwoAccept(benchmark::State& state) {
  const bool patterned = state.range(0) != 0;
  const std::vector<uint32_t> n =
      ids(patterned, buckets_after_filling(clients::DedupeWindow<uint32_t>::kSetReserve));
  const uint32_t client = kwo_client_create();
  std::vector<Bytes> ring;
  for (uint32_t i : n) {
    clients::KwoMessage m;
    m.sender_id = patterned ? i : 3;
    m.message_id = patterned ? 0 : i;
    m.flags = 1;
    m.content = to_bytes("hello");
    m.content_length = static_cast<uint32_t>(m.content.size());
    ring.push_back(clients::encode_kwo_message(m, clients::PayloadFormat::kCbor));
    expect_status(kwo_client_accept(client, kEpoch, ring.back().data(), ring.back().size(), 0), "\"new\"");
  }
  accept_ring(state, ring, [&](const Bytes& p) { return kwo_client_accept(client, kEpoch, p.data(), p.size(), 0); });
  kwo_client_destroy(client);
}
BENCHMARK(BM_KwoAccept)->ArgName("patterned")->Arg(0)->Arg(1);

QUENDREL_BENCH_RATIO("audio accept, patterned / ordinary source ids", "BM_VuxAccept/patterned:1",
                     "BM_VuxAccept/patterned:0", 2.0);
QUENDREL_BENCH_RATIO("signal accept, patterned / ordinary request ids", "BM_ZynAccept/patterned:1",
                     "BM_ZynAccept/patterned:0", 2.0);
QUENDREL_BENCH_RATIO("text accept, patterned / ordinary (sender, message) ids", "BM_KwoAccept/patterned:1",
                     "BM_KwoAccept/patterned:0", 2.0);

}  // namespace
