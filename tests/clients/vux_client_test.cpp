#include "clients/vux_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/verdicts.h"
#include "client_test_support.h"

namespace quendrel::clients {
namespace {

using testing::ManualClock;
using namespace std::chrono_literals;

Bytes payload(uint32_t source, uint32_t seq, uint32_t kp, size_t frame_len = 3,
              PayloadFormat f = PayloadFormat::kCbor) {
  VuxPayload p;
  p.media_source_id = source;
  p.rtp_sequence = seq;
  p.rtp_timestamp = 960;
  p.key_phase = kp;
  p.opus_frame = Bytes(frame_len, 0xAB);
  return encode_vux_payload(p, f);
}

class VuxClientTest : public ::testing::Test {
 protected:
  // The verdict of one accept, as the host would read it.
  std::string accept(uint32_t source, uint32_t seq, uint32_t kp, uint64_t expected) {
    return vux_verdict(client.accept(payload(source, seq, kp), expected, PayloadFormat::kCbor)).str();
  }
  std::string status(uint32_t source, uint32_t seq, uint32_t kp, uint64_t expected) {
    Result<VuxAccepted> r = client.accept(payload(source, seq, kp), expected, PayloadFormat::kCbor);
    if (!r.ok()) return r.error().message;
    return r->status == Arrival::kNew ? "new" : "late";
  }

  ManualClock clock;
  VuxClient client{clock};
};

TEST_F(VuxClientTest, VerdictsKeepEveryKeyInOrder) {
  EXPECT_EQ(accept(7, 1, 5, 5), R"({"status":"new","source":7,"seq":1,"bytes":3,"reason":null})");
  EXPECT_EQ(accept(7, 1, 5, 5), R"({"status":"late","source":7,"seq":1,"bytes":3,"reason":null})");
  EXPECT_EQ(vux_verdict(client.accept(testing::hex("A0"), 5, PayloadFormat::kCbor)),
            R"({"status":"error","source":null,"seq":null,"bytes":null,"reason":"decode: CBOR decode: missing field `msid`"})");
  EXPECT_EQ(accept(7, 2, 4, 5),
            R"({"status":"error","source":null,"seq":null,"bytes":null,"reason":"epoch stale: kp=4, expected=5"})");
}

TEST_F(VuxClientTest, ReplaySequenceWithinOnePhase) {
  std::vector<std::string> got;
  for (uint32_t seq : {1u, 2u, 2u, 1u}) got.push_back(status(7, seq, 5, 5));
  EXPECT_EQ(got, (std::vector<std::string>{"new", "new", "late", "late"}));
}

TEST_F(VuxClientTest, EveryFormatIsJudgedAlike) {
  for (PayloadFormat f : {PayloadFormat::kCbor, PayloadFormat::kProtobuf, PayloadFormat::kFlatBuffers}) {
    VuxClient c{clock};
    Result<VuxAccepted> r = c.accept(payload(9, 4, 2, 160, f), 2, f);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, Arrival::kNew);
    EXPECT_EQ(r->payload.opus_frame_size, 160u);
    EXPECT_EQ(c.accept(payload(9, 4, 2, 160, f), 2, f)->status, Arrival::kLate);
  }
}

TEST_F(VuxClientTest, RetiredWindowJudgesItsPhaseUntilTheGraceEnds) {
  EXPECT_EQ(status(7, 10, 5, 5), "new");
  EXPECT_EQ(status(7, 1, 6, 6), "new");  // phase 6 parks the phase-5 window
  ASSERT_EQ(client.retired().size(), 1u);
  EXPECT_EQ(status(7, 10, 5, 6), "late");
  EXPECT_EQ(status(7, 11, 5, 6), "new");  // the parked window is still updated
  EXPECT_EQ(status(7, 11, 5, 6), "late");
  clock.advance(kKeyPhaseGrace - 1ns);
  EXPECT_EQ(status(7, 11, 5, 6), "late");
  clock.advance(1ns);  // the deadline itself ends it
  EXPECT_EQ(status(7, 12, 5, 6), "epoch stale: kp=5, expected=6");
  EXPECT_TRUE(client.retired().empty());
  EXPECT_EQ(status(7, 2, 6, 6), "new");  // the current window is untouched
}

TEST_F(VuxClientTest, EmptyWindowIsNotRetired) {
  EXPECT_EQ(status(7, 0, 5, 5), "late");  // judged, but nothing entered
  EXPECT_EQ(status(7, 1, 6, 6), "new");
  EXPECT_TRUE(client.retired().empty());
  EXPECT_EQ(status(7, 1, 5, 6), "epoch stale: kp=5, expected=6");
}

TEST_F(VuxClientTest, ReturningToAPhaseStartsItEmpty) {
  EXPECT_EQ(status(7, 10, 5, 5), "new");
  EXPECT_EQ(status(7, 20, 6, 6), "new");
  EXPECT_EQ(status(7, 10, 5, 5), "new");  // parked phase-5 window not restored
  EXPECT_EQ(status(7, 20, 6, 5), "late");  // judged by the parked phase-6 window
  EXPECT_EQ(status(7, 21, 6, 5), "new");
}

TEST_F(VuxClientTest, SamePhaseRetiredTwiceUsesTheOldestLiveEntry) {
  EXPECT_EQ(status(7, 10, 5, 5), "new");
  EXPECT_EQ(status(7, 1, 6, 6), "new");    // phase 5 (mark 10) parked at t0
  clock.advance(5s);
  EXPECT_EQ(status(7, 30, 5, 5), "new");   // phase 6 parked, phase 5 afresh
  EXPECT_EQ(status(7, 1, 6, 6), "new");    // phase 5 (mark 30) parked at t0+5s
  ASSERT_EQ(client.retired().size(), 3u);  // phases 5, 6, 5, oldest first
  EXPECT_EQ(status(7, 20, 5, 6), "new");   // first entry (mark 10) judges
  clock.advance(5s);                       // first entry's deadline
  EXPECT_EQ(status(7, 20, 5, 6), "late");  // second entry (mark 30) judges
}

TEST_F(VuxClientTest, EntryExpiringBetweenTheTwoClockReadingsIsIgnored) {
  EXPECT_EQ(status(7, 10, 5, 5), "new");
  EXPECT_EQ(status(7, 1, 6, 6), "new");
  // The rotation reads just before the deadline, the window choice at it.
  clock.script({kKeyPhaseGrace - 1ns, kKeyPhaseGrace});
  EXPECT_EQ(status(7, 10, 5, 6), "epoch stale: kp=5, expected=6");
}

TEST_F(VuxClientTest, KeyPhasesAboveTwoToThe32) {
  const uint64_t expected = (uint64_t{1} << 32) + 5;
  EXPECT_EQ(status(7, 1, 5, expected), "new");  // low 32 bits match: current window
  EXPECT_EQ(status(7, 1, 5, expected), "late");
  EXPECT_EQ(status(7, 1, 4, expected), "epoch stale: kp=4, expected=5");
  // Phase 5 and phase 2^32 + 5 are different phases: 5 parks the window of
  // 2^32 + 5, whose payloads (kp 5) then meet the current window first.
  EXPECT_EQ(status(7, 1, 5, 5), "new");
  EXPECT_EQ(client.phase(), uint64_t{5});
  ASSERT_EQ(client.retired().size(), 1u);
  EXPECT_EQ(client.retired()[0].phase, expected);
}

TEST_F(VuxClientTest, SendNumberingPerSourceAndPhase) {
  const uint64_t epoch = (uint64_t{3} << 32) | 9;
  VuxPayload first = client.next_payload(epoch, 7, 960, Bytes{1, 2});
  EXPECT_EQ(first.rtp_sequence, 1u);
  EXPECT_EQ(first.key_phase, 9u);
  EXPECT_EQ(first.rtp_timestamp, 960u);
  EXPECT_EQ(first.opus_frame, (Bytes{1, 2}));
  EXPECT_EQ(client.next_payload(epoch, 8, 0, {}).rtp_sequence, 1u);
  EXPECT_EQ(client.next_payload(epoch, 7, 0, {}).rtp_sequence, 2u);
  EXPECT_EQ(client.next_payload(epoch + 1, 7, 0, {}).rtp_sequence, 1u);
  EXPECT_EQ(client.next_payload(epoch + 1, 8, 0, {}).rtp_sequence, 1u);
}

TEST_F(VuxClientTest, SendCounterWrapsAtSixteenBits) {
  uint32_t seq = 0;
  for (int i = 0; i < 65535; ++i) seq = client.next_payload(1, 7, 0, {}).rtp_sequence;
  EXPECT_EQ(seq, 65535u);
  EXPECT_EQ(client.next_payload(1, 7, 0, {}).rtp_sequence, 0u);
  EXPECT_EQ(client.next_payload(1, 7, 0, {}).rtp_sequence, 1u);
}

TEST_F(VuxClientTest, SendsAndAcceptsShareTheKeyPhase) {
  EXPECT_EQ(client.next_payload(5, 7, 0, {}).rtp_sequence, 1u);
  EXPECT_EQ(status(7, 3, 5, 5), "new");
  EXPECT_EQ(client.next_payload(5, 7, 0, {}).rtp_sequence, 2u);
  // An undecodable payload at another phase still moves the client there.
  EXPECT_FALSE(client.accept(testing::hex("FF"), 6, PayloadFormat::kCbor).ok());
  EXPECT_EQ(client.phase(), uint64_t{6});
  EXPECT_EQ(client.retired().size(), 1u);
  // A send at the old epoch is a phase change again, restarting the count.
  EXPECT_EQ(client.next_payload(5, 7, 0, {}).rtp_sequence, 1u);
  EXPECT_EQ(status(7, 3, 5, 5), "new");  // phase 5 starts with an empty window
}

TEST_F(VuxClientTest, ResetForgetsEverything) {
  EXPECT_EQ(status(7, 10, 5, 5), "new");
  EXPECT_EQ(status(7, 1, 6, 6), "new");
  (void)client.next_payload(6, 7, 0, {});
  client.reset();
  EXPECT_FALSE(client.phase().has_value());
  EXPECT_TRUE(client.retired().empty());
  EXPECT_TRUE(client.window().empty());
  EXPECT_EQ(client.next_payload(6, 7, 0, {}).rtp_sequence, 1u);
  EXPECT_EQ(status(7, 10, 5, 6), "epoch stale: kp=5, expected=6");
}

}  // namespace
}  // namespace quendrel::clients
