// The whole road of one 160-byte audio frame: vux_client_send on one member,
// qel_node_on_wire on the other, the host's base64 decode of
// "plaintext_b64", and vux_client_accept; beside it the node-only road
// (node_send, on_wire and the events' JSON) for the same payload size.
// Both members are real MLS group members, so sealing and opening cost what
// they cost on the host.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "ffi/mls_registry.h"
#include "ffi/node_registry.h"
#include "node/events_json.h"
#include "node/receive.h"
#include "node/send.h"
#include "quendrel.h"
#include "support/member_pair.h"
#include "support/paired.h"
#include "support/ratios.h"

namespace {

using namespace quendrel;

[[noreturn]] void die(const char* what) {
  char* e = qel_last_error();
  std::fprintf(stderr, "audio_road: %s: %s\n", what, e);
  qel_string_free(e);
  std::abort();
}



// The host's decoder for "plaintext_b64", writing into a buffer it sizes
// once, four characters into three bytes at a time.
bool base64_decode(std::string_view s, Bytes& out) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (s.size() % 4 != 0) return false;
  const size_t padding = s.empty() ? 0 : (s.back() == '=') + (s.size() > 1 && s[s.size() - 2] == '=');
  out.resize(s.size() / 4 * 3);
  for (size_t i = 0, o = 0; i < s.size(); i += 4, o += 3) {
    const bool last = i + 4 == s.size();
    int32_t v[4];
    for (size_t k = 0; k < 4; ++k) {
      v[k] = (last && k >= 4 - padding) ? 0 : table[static_cast<uint8_t>(s[i + k])];
    }
    if ((v[0] | v[1] | v[2] | v[3]) < 0) return false;
    const uint32_t group = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out[o] = static_cast<uint8_t>(group >> 16);
    out[o + 1] = static_cast<uint8_t>(group >> 8);
    out[o + 2] = static_cast<uint8_t>(group);
  }
  out.resize(out.size() - padding);
  return true;
}

// Finds the value of one key in the flat event objects of a JSON text: the
// key in quotes with its colon, as it stands in the text, searched for with a
// skip table made once.
class JsonField {
 public:
  explicit JsonField(std::string_view needle) : needle_(needle), searcher_(needle.begin(), needle.end()) {}

  // The string's contents or the number's digits.
  std::string_view in(std::string_view json) const {
    const auto found = std::search(json.begin(), json.end(), searcher_);
    if (found == json.end()) return {};
    size_t at = static_cast<size_t>(found - json.begin()) + needle_.size();
    if (json[at] == '"') {
      const size_t end = json.find('"', at + 1);
      return json.substr(at + 1, end - at - 1);
    }
    const size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
  }

 private:
  std::string_view needle_;
  std::boyer_moore_horspool_searcher<std::string_view::const_iterator> searcher_;
};

constexpr size_t kFrameSize = 160;

// One frame of the whole road per step(): send, the receiver's node, the
// host's decode of the payload and the client's verdict.
class AudioRoad {
 public:
  explicit AudioRoad(uint8_t format)
      : format_(format), tx_(vux_client_create()), rx_(vux_client_create()), phase_(qel_mls_epoch(pair_.mls_a)) {}
  ~AudioRoad() {
    vux_client_destroy(tx_);
    vux_client_destroy(rx_);
  }

  void step() {
    ByteBuffer sent =
        vux_client_send(tx_, pair_.node_a, pair_.mls_a, 1, 7, ts_ += 960, frame_.data(), frame_.size(), format_);
    if (sent.data == nullptr) die("vux_client_send");
    char* events = qel_node_on_wire(pair_.node_b, pair_.mls_b, sent.data + 4, sent.len - 4);
    qel_buffer_free(sent);
    const std::string_view json(events);
    if (!base64_decode(plaintext_b64_.in(json), plaintext_)) die("plaintext_b64");
    const uint8_t codec = static_cast<uint8_t>(codec_field_.in(json).front() - '0');
    qel_string_free(events);
    char* verdict = vux_client_accept(rx_, phase_, plaintext_.data(), plaintext_.size(), codec);
    if (std::strncmp(verdict, R"({"status":"new")", 15) != 0) die(verdict);
    qel_string_free(verdict);
  }

 private:
  bench::MemberPair pair_;
  const uint8_t format_;
  const uint32_t tx_, rx_;
  const uint64_t phase_;
  const Bytes frame_ = Bytes(kFrameSize, 0x5A);
  Bytes plaintext_;
  const JsonField plaintext_b64_{R"("plaintext_b64":)"}, codec_field_{R"("codec":)"};
  uint64_t ts_ = 0;
};

// The same members' nodes carrying a 160-byte payload with no client and no
// C layer: the part of the road that is the node's and the group's.
class NodeOnlyRoad {
 public:
  NodeOnlyRoad()
      : na_(ffi::lookup_node(pair_.node_a)),
        nb_(ffi::lookup_node(pair_.node_b)),
        ma_(ffi::lookup_mls_group(pair_.mls_a)),
        mb_(ffi::lookup_mls_group(pair_.mls_b)),
        ca_(ma_.object()),
        cb_(mb_.object()) {}

  void step() {
    Result<node::SentFrame> sent = node::send_payload(na_.object(), ca_, 1, node::StreamType::kAudio, payload_, 0);
    if (!sent.ok()) die("node_send");
    node::on_wire(nb_.object(), cb_, sent->envelope());
    // Drained as qel_node_on_wire drains the queue.
    CText json = node::events_to_json(nb_.object().events());
    nb_.object().clear_events();
    benchmark::DoNotOptimize(json.view().data());
  }

 private:
  bench::MemberPair pair_;
  ffi::CellRef<node::Node> na_, nb_;
  ffi::CellRef<session::MlsSession> ma_, mb_;
  ffi::SessionFrameCipher ca_, cb_;
  const Bytes payload_ = Bytes(kFrameSize, 0x5A);
};

void BM_AudioRoad(benchmark::State& state) {
  AudioRoad road(static_cast<uint8_t>(state.range(0)));
  for (auto _ : state) road.step();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameSize));
}
BENCHMARK(BM_AudioRoad)->ArgName("format")->DenseRange(0, 2);

void BM_NodeOnlyRoad(benchmark::State& state) {
  NodeOnlyRoad road;
  for (auto _ : state) road.step();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameSize));
}
BENCHMARK(BM_NodeOnlyRoad);

// The goals: both roads in alternating batches (support/paired.h).
void BM_AudioRoadVsNodeOnly(benchmark::State& state) {
  AudioRoad road(static_cast<uint8_t>(state.range(0)));
  NodeOnlyRoad node_only;
  bench::run_paired(state, 128, [&] { road.step(); }, [&] { node_only.step(); });
}
BENCHMARK(BM_AudioRoadVsNodeOnly)->ArgName("format")->DenseRange(0, 2);

QUENDREL_BENCH_PAIRED_RATIO("audio road (CBOR) / node-only road", "BM_AudioRoadVsNodeOnly/format:0", 1.5);
QUENDREL_BENCH_PAIRED_RATIO("audio road (Protobuf) / node-only road", "BM_AudioRoadVsNodeOnly/format:1", 1.5);
QUENDREL_BENCH_PAIRED_RATIO("audio road (FlatBuffers) / node-only road", "BM_AudioRoadVsNodeOnly/format:2", 1.5);

}  // namespace
