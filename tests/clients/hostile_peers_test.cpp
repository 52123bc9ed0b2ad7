// What a member who sends hostile payloads can make a client keep: the
// memory of one signal's arguments, and the media sources of an audio window.
#include <gtest/gtest.h>

#include <string>

#include "client_test_support.h"
#include "clients/verdicts.h"
#include "clients/vux_client.h"
#include "clients/zyn_client.h"
#include "support/counting_allocator.h"

namespace quendrel::clients {
namespace {

using quendrel::testing::MemoryProbe;

// A MUTE whose argument map holds `pairs` entries 0: 0, and then, when given,
// one more entry whose key is the text "x".
Bytes mute_signal(size_t pairs, bool bad_last_key, PayloadFormat f) {
  const uint32_t entries = static_cast<uint32_t>(pairs + (bad_last_key ? 1 : 0));
  Bytes args = {0xBA, static_cast<uint8_t>(entries >> 24), static_cast<uint8_t>(entries >> 16),
                static_cast<uint8_t>(entries >> 8), static_cast<uint8_t>(entries)};
  args.resize(args.size() + 2 * pairs, 0x00);
  if (bad_last_key) append(args, Bytes{0x61, 0x78, 0x00});
  ZynSignal s;
  s.signal_type = 200;
  s.request_id = 1;
  s.args_length = static_cast<uint32_t>(args.size());
  s.args = std::move(args);
  return encode_zyn_signal(s, f);
}

TEST(HostilePeers, SignalArgumentsNeverCostMoreThanTwiceTheSignal) {
  constexpr size_t kPairs = 1 << 19;  // a 1 MiB argument map
  for (PayloadFormat f : {PayloadFormat::kCbor, PayloadFormat::kProtobuf, PayloadFormat::kFlatBuffers}) {
    for (bool bad : {false, true}) {
      const Bytes signal = mute_signal(kPairs, bad, f);
      ZynClient client;
      MemoryProbe probe;
      const std::string verdict = zyn_verdict(client.accept(signal, 1, f)).str();
      EXPECT_LE(probe.peak(), static_cast<int64_t>(2 * signal.size())) << static_cast<int>(f) << " " << bad;
      EXPECT_EQ(verdict.find(bad ? "MUTE/UNMUTE: args must be a CBOR map" : R"("status":"new")") == std::string::npos,
                false)
          << verdict;
    }
  }
}

Bytes audio(uint32_t source, uint32_t seq, uint32_t kp) {
  VuxPayload p;
  p.media_source_id = source;
  p.rtp_sequence = seq;
  p.key_phase = kp;
  p.opus_frame = Bytes(3, 0xAB);
  return encode_vux_payload(p, PayloadFormat::kCbor);
}

// A payload of key phase kp, accepted at expected phase `phase`.
std::string audio_status(VuxClient& c, uint32_t source, uint32_t seq, uint32_t kp = 5, uint64_t phase = 5) {
  Result<VuxAccepted> r = c.accept(audio(source, seq, kp), phase, PayloadFormat::kCbor);
  if (!r.ok()) return r.error().message;
  return r->status == Arrival::kNew ? "new" : "late";
}

TEST(HostilePeers, AudioWindowStopsTakingSourcesAtTheCap) {
  testing::ManualClock clock;
  VuxClient client(clock);
  // A member naming a new source in every payload fills the window...
  for (uint32_t source = 1; source <= kMaxMediaSources; ++source) {
    ASSERT_EQ(audio_status(client, source, 1), "new") << source;
  }
  EXPECT_EQ(client.window().sources(), kMaxMediaSources);
  // ...and from then on gains nothing: every further source is refused and
  // the window keeps its size and its memory.
  MemoryProbe probe;
  for (uint32_t source = kMaxMediaSources + 1; source <= kMaxMediaSources + 2000; ++source) {
    ASSERT_EQ(audio_status(client, source, 1), "too many media sources (limit 65536)") << source;
  }
  EXPECT_LE(probe.retained(), 0);
  EXPECT_EQ(client.window().sources(), kMaxMediaSources);
  // The sources it tracks are judged as before, replays included.
  EXPECT_EQ(audio_status(client, 7, 2), "new");
  EXPECT_EQ(audio_status(client, 7, 2), "late");
  EXPECT_EQ(audio_status(client, 7, 1), "late");
  // A source-less late frame leaves no trace, so it is still judged late.
  EXPECT_EQ(audio_status(client, kMaxMediaSources + 5, 0), "late");
  // The next key phase starts with an empty window; the full one, parked for
  // its grace time, still refuses new sources of its own phase.
  EXPECT_EQ(audio_status(client, kMaxMediaSources + 5, 1, 6, 6), "new");
  EXPECT_EQ(audio_status(client, kMaxMediaSources + 6, 1, 5, 6), "too many media sources (limit 65536)");
  EXPECT_EQ(audio_status(client, 7, 3, 5, 6), "new");
}

}  // namespace
}  // namespace quendrel::clients
