// The three clients end to end through the C interface: a member sends, the
// other member's node receives, and the host hands each received payload to
// its client.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "clients/monotonic_clock.h"
#include "ffi/client_registries.h"
#include "host.h"

namespace quendrel::client_exports_test {
namespace {

// Fixture for every test here: make_pair(5) builds the two members, alice and bob, and each test
// then passes 5 as the expected key phase to every accept until it moves the group on itself.
class ClientRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Pair p = make_pair(5);
    alice = p.alice;
    bob = p.bob;
  }
  // TearDown runs even after an ASSERT ends a test early, so both members are freed on every path.
  void TearDown() override {
    free_member(alice);
    free_member(bob);
  }

  // Passes a received payload's plaintext and the codec it arrived with to the audio client rx
  // through the C interface, and returns the JSON verdict as a std::string via take_string;
  // expected is the key phase the receiver expects.
  std::string vux_accept(uint32_t client, uint64_t expected, const Received& r) {
    return take_string(vux_client_accept(client, expected, r.plaintext.data(), r.plaintext.size(), r.codec));
  }

  Member alice, bob;
};

// The format numbers given to the sends; the envelopes in the send tests carry pf 0, 1 and 2 for
// CBOR, Protobuf and FlatBuffers.
const uint8_t kFormats[] = {0, 1, 2};

// Per format, two 160-byte frames with timestamps 0 and 960; each is accepted once as new and a
// second time as late, carrying seq i + 1.
TEST_F(ClientRoad, AudioInEveryForm) {
  for (uint8_t format : kFormats) {
    // New clients for each format, so the sender's sequence starts again at 1 and rx remembers
    // nothing from the format before.
    const uint32_t tx = vux_client_create(), rx = vux_client_create();
    const Bytes frame(160, 0x33);
    for (int i = 0; i < 2; ++i) {
      // Arguments after the member's handles: 77 as the tag, 9 as the source that the verdict
      // reports, 960 * i as the timestamp, then the frame and the format.
      ByteBuffer sent = vux_client_send(tx, alice.node, alice.mls, 77, 9, 960u * i, frame.data(), frame.size(), format);
      ASSERT_NE(sent.data, nullptr) << last_error();
      EXPECT_EQ(sent.data[0], 77);
      Received r = deliver_one(sent, bob);
      EXPECT_EQ(r.stream_type, "audio");
      // The codec reported beside the payload equals the format it was sent in, and that codec is
      // what accept uses to decode.
      EXPECT_EQ(r.codec, format);
      const std::string expected =
          R"({"status":"new","source":9,"seq":)" + std::to_string(i + 1) + R"(,"bytes":160,"reason":null})";
      // seq counts this sender's frames from 1, so i = 0 gives seq 1 and i = 1 gives seq 2; bytes
      // is the 160-byte frame length.
      EXPECT_EQ(vux_accept(rx, 5, r), expected);
      // An audio frame seen again is reported as late, not as a duplicate, and still carries its
      // source, seq and size.
      EXPECT_EQ(vux_accept(rx, 5, r),
                R"({"status":"late","source":9,"seq":)" + std::to_string(i + 1) + R"(,"bytes":160,"reason":null})");
    }
    vux_client_destroy(tx);
    vux_client_destroy(rx);
  }
}

// Its reading moves only through advance, which lets the test step past the receiver's grace
// without waiting.
class SteppedClock final : public clients::MonotonicClock {
 public:
  clients::MonoInstant now() const override { return now_; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  clients::MonoInstant now_{std::chrono::hours(1)};
};

// A frame sealed under phase 5 is still taken as late once the receiver expects 6, and becomes an
// epoch-stale error after the clock moves 10 seconds.
TEST_F(ClientRoad, AudioOfAReplacedPhaseGoesStaleAfterTheGrace) {
  const uint32_t tx = vux_client_create(), rx = vux_client_create();
  SteppedClock clock;
  {
    // The registry hands out the client with its mutex; set_clock is called under that lock.
    auto c = ffi::lookup_vux_client(rx);
    std::lock_guard lock(c.mutex());
    c.object().set_clock(clock);
  }
  // An empty frame (null data, length 0) under phase 5 is new, with bytes 0.
  Received old = deliver_one(vux_client_send(tx, alice.node, alice.mls, 0, 9, 0, nullptr, 0, 0), bob);
  EXPECT_EQ(vux_accept(rx, 5, old), R"({"status":"new","source":9,"seq":1,"bytes":0,"reason":null})");

  // Both nodes move to epoch 6 with the group; the receiver expects key
  // phase 6.
  for (const Member* m : {&alice, &bob}) {
    // Applies transition 40 to both nodes; the events this produces are drained and their string
    // freed without being checked.
    qel_node_apply_transition(m->node, 40);
    qel_string_free(qel_node_drain_events(m->node));
  }
  next_group_epoch(Pair{alice, bob});
  // The first frame sealed after the group reaches epoch 6 carries seq 1 again.
  Received fresh = deliver_one(vux_client_send(tx, alice.node, alice.mls, 0, 9, 0, nullptr, 0, 0), bob);
  EXPECT_EQ(vux_accept(rx, 6, fresh), R"({"status":"new","source":9,"seq":1,"bytes":0,"reason":null})");
  // The clock has not moved since the phase change, so the phase-5 frame is within the grace and
  // only late.
  EXPECT_EQ(vux_accept(rx, 6, old), R"({"status":"late","source":9,"seq":1,"bytes":0,"reason":null})");
  clock.advance(std::chrono::seconds(10));
  // Once stale, the verdict has null source, seq and bytes, and the reason names both phases.
  EXPECT_EQ(vux_accept(rx, 6, old),
            R"({"status":"error","source":null,"seq":null,"bytes":null,"reason":"epoch stale: kp=5, expected=6"})");
  // The client must not be destroyed while the clock could still be read.
  vux_client_destroy(rx);
  vux_client_destroy(tx);
}

// Every signal code, each sent bare and with args, in every format; rid rises by one per send, so
// each format uses ids 101 to 116.
TEST_F(ClientRoad, SignalsEveryCodeWithAndWithoutArgs) {
  const struct {
    uint32_t code;
    const char* name;
    Bytes args;
  } codes[] = {{100, "JOIN", {}},
               {101, "LEAVE", {}},
               {102, "ROLE_CHANGE", {0xA2, 0x00, 0x05, 0x01, 0x02}},
               {200, "MUTE", {0xA1, 0x00, 0x04}},
               {201, "UNMUTE", {0xA1, 0x00, 0x04}},
               {300, "STREAM_START", {0xA1, 0x00, 0x01}},
               {301, "STREAM_STOP", {0xA1, 0x00, 0x01}},
               {400, "CODEC_UPDATE", {0xA1, 0x00, 0x18, 0x6F}}};
  for (uint8_t format : kFormats) {
    // New clients per format, so rid 101 onwards is new again to rx.
    const uint32_t tx = zyn_client_create(), rx = zyn_client_create();
    uint32_t rid = 100;
    for (const auto& c : codes) {
      for (bool with_args : {false, true}) {
        ++rid;
        // Role claim 4 and request id rid come back in a new verdict; the args come from the
        // table.
        ByteBuffer sent = with_args ? zyn_client_send_with_args(tx, alice.node, alice.mls, 1, c.code, 4, rid,
                                                                c.args.data(), c.args.size(), format)
                                    : zyn_client_send(tx, alice.node, alice.mls, 1, c.code, 4, rid, format);
        Received r = deliver_one(sent, bob);
        EXPECT_EQ(r.stream_type, "signal");
        const std::string verdict =
            take_string(zyn_client_accept(rx, 5, r.plaintext.data(), r.plaintext.size(), r.codec));
        // JOIN and LEAVE read no arguments; the others need theirs.
        const bool needs_args = c.code != 100 && c.code != 101;
        if (with_args || !needs_args) {
          EXPECT_EQ(verdict, std::string(R"({"status":"new","signal":")") + c.name + R"(","signal_code":)" +
                                 std::to_string(c.code) + R"(,"sender":1,"role_claim":4,"request_id":)" +
                                 std::to_string(rid) + R"(,"reason":null})");
        } else {
          EXPECT_NE(verdict.find(R"("status":"error")"), std::string::npos) << verdict;
          EXPECT_NE(verdict.find("bad args schema: "), std::string::npos) << verdict;
        }
      }
    }
    // The last request id again: a duplicate within the epoch.
    Received again = deliver_one(zyn_client_send(tx, alice.node, alice.mls, 1, 100, 0, rid, format), bob);
    // The earlier send with this rid was CODEC_UPDATE with args and role 4; this JOIN with role 0
    // is still a duplicate, and its verdict keeps only the request id.
    EXPECT_EQ(take_string(zyn_client_accept(rx, 5, again.plaintext.data(), again.plaintext.size(), again.codec)),
              R"({"status":"duplicate","signal":null,"signal_code":null,"sender":null,"role_claim":null,"request_id":)" +
                  std::to_string(rid) + R"(,"reason":null})");
    zyn_client_destroy(tx);
    zyn_client_destroy(rx);
  }
}

// A send with no args, one with a null pointer and length 3, and one with a real pointer and
// length 0 all seal the same Protobuf plaintext.
TEST_F(ClientRoad, MissingArgsAreEmptyArgs) {
  const uint32_t tx = zyn_client_create();
  const uint8_t some[] = {0xA1, 0x00, 0x01};
  const Bytes plain = deliver_one(zyn_client_send(tx, alice.node, alice.mls, 1, 100, 0, 5, 1), bob).plaintext;
  EXPECT_EQ(plain, (Bytes{0x08, 0x64, 0x10, 0x05, 0x18, 0x01}));  // no args_length, no args
  EXPECT_EQ(deliver_one(zyn_client_send_with_args(tx, alice.node, alice.mls, 1, 100, 0, 5, nullptr, 3, 1), bob).plaintext,
            plain);
  EXPECT_EQ(deliver_one(zyn_client_send_with_args(tx, alice.node, alice.mls, 1, 100, 0, 5, some, 0, 1), bob).plaintext,
            plain);
  zyn_client_destroy(tx);
}

TEST_F(ClientRoad, TextInEveryForm) {
  for (uint8_t format : kFormats) {
    const uint32_t tx = kwo_client_create(), rx = kwo_client_create();
    const std::string hi = "hi \"there\"";
    Received r = deliver_one(kwo_client_send(tx, alice.node, alice.mls, 1, 9,
                                             reinterpret_cast<const uint8_t*>(hi.data()), hi.size(), format),
                             bob);
    EXPECT_EQ(r.stream_type, "text");
    // The quotes inside the text come back escaped in the JSON.
    const std::string expected = R"({"status":"new","sender":1,"message_id":9,"text":"hi \"there\"","reason":null})";
    EXPECT_EQ(take_string(kwo_client_accept(rx, 5, r.plaintext.data(), r.plaintext.size(), r.codec)), expected);
    // Unlike a duplicate signal, a duplicate text verdict still carries the sender, message id and
    // text.
    EXPECT_EQ(take_string(kwo_client_accept(rx, 5, r.plaintext.data(), r.plaintext.size(), r.codec)),
              R"({"status":"duplicate","sender":1,"message_id":9,"text":"hi \"there\"","reason":null})");
    kwo_client_destroy(tx);
    kwo_client_destroy(rx);
  }
}

// Format 7 is sent as codec 0 in CBOR, and codec 200 given to accept also decodes as CBOR.
TEST_F(ClientRoad, FormatsAboveTwoMeanCbor) {
  const uint32_t tx = vux_client_create(), rx = vux_client_create();
  Received r = deliver_one(vux_client_send(tx, alice.node, alice.mls, 0, 9, 0, nullptr, 0, 7), bob);
  EXPECT_EQ(r.codec, 0);
  ASSERT_FALSE(r.plaintext.empty());
  EXPECT_EQ(r.plaintext[0], 0xA5);  // a five-entry CBOR map
  EXPECT_EQ(take_string(vux_client_accept(rx, 5, r.plaintext.data(), r.plaintext.size(), 200)),
            R"({"status":"new","source":9,"seq":1,"bytes":0,"reason":null})");
  vux_client_destroy(tx);
  vux_client_destroy(rx);
}

}  // namespace
}  // namespace quendrel::client_exports_test
