/*
 * Tests qel_frame_encode_v, which builds a frame envelope from raw C fields. The arguments are, in
 * order: version, group id, ep, tid, st, sid, fl, seq, and payload pointer and length. take copies
 * a returned buffer and frees it. leave_an_error makes a lookup of 0xFFFF fail so that a
 * last-error text is present, and every test then checks that the export leaves the text empty,
 * even when it fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "node/envelope.h"
#include "quendrel.h"

namespace quendrel {
namespace {

Bytes take(ByteBuffer buf) {
  Bytes out;
  if (buf.data != nullptr) out.assign(buf.data, buf.data + buf.len);
  qel_buffer_free(buf);
  return out;
}

std::string last_error() {
  char* s = qel_last_error();
  std::string out(s);
  qel_string_free(s);
  return out;
}

// A failing lookup leaves a text behind, to see that the export empties it.
void leave_an_error() {
  qel_buffer_free(qel_error_lookup(0xFFFF));
  ASSERT_NE(last_error(), "");
}

TEST(FrameEncodeExport, WorkedExampleAndRawFields) {
  uint8_t gid[16];
  for (int i = 0; i < 16; ++i) gid[i] = static_cast<uint8_t>(i);
  uint8_t payload[20];
  for (int i = 0; i < 20; ++i) payload[i] = static_cast<uint8_t>(0xA0 + i);

  leave_an_error();
  // tid is 0 here, which matches want, where tid is never set.
  ByteBuffer buf = qel_frame_encode_v(1, gid, 6, 0, 1, 702, 1, 1, payload, sizeof payload);
  EXPECT_EQ(last_error(), "");
  ASSERT_NE(buf.data, nullptr);
  Bytes wire = take(buf);

  node::FrameEnvelope want;
  want.v = 1;
  want.gid.assign(gid, gid + 16);
  want.ep = 6;
  want.st = 1;
  want.sid = 702;
  want.fl = 1;
  want.seq = 1;
  want.psz = 20;
  want.pl.assign(payload, payload + 20);
  // Compared with node::encode_frame of the same fields, so the export adds nothing of its own,
  // and the result is exactly 83 bytes.
  EXPECT_EQ(to_hex(wire), to_hex(node::encode_frame(want)));
  ASSERT_EQ(wire.size(), 83u);
  EXPECT_EQ(wire[0], 0xAA);  // the map itself, no tag in front
}

TEST(FrameEncodeExport, PayloadAndVersionEdges) {
  const uint8_t gid[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    uint8_t version;
    const uint8_t* payload;
    size_t len;
    uint32_t want_psz;
    size_t want_pl;
  };
  // A null payload is encoded as empty whatever length comes with it, and the version is written
  // as given, not checked.
  const Case cases[] = {
      {"NULL payload with a length", 1, nullptr, 5, 0, 0},
      {"zero length", 1, payload, 0, 0, 0},
      {"version 7 is not enforced", 7, payload, 5, 5, 5},
      {"version 0", 0, payload, 3, 3, 3},
  };
  for (const auto& c : cases) {
    leave_an_error();
    // Maximum values for ep, tid and fl show that each field keeps its full width through the
    // encoding.
    Bytes wire = take(qel_frame_encode_v(c.version, gid, UINT64_MAX, UINT32_MAX, 9, 42, 0xFFFF, 7, c.payload, c.len));
    EXPECT_EQ(last_error(), "") << c.name;
    auto e = node::decode_frame(wire);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().message;
    EXPECT_EQ(wire[0], 0xAA) << c.name;
    EXPECT_EQ(e->v, c.version) << c.name;
    EXPECT_EQ(e->gid, Bytes(gid, gid + 16)) << c.name;
    EXPECT_EQ(e->ep, UINT64_MAX) << c.name;
    EXPECT_EQ(e->tid, UINT32_MAX) << c.name;
    EXPECT_EQ(e->st, 9) << c.name;
    EXPECT_EQ(e->sid, 42u) << c.name;
    EXPECT_EQ(e->fl, 0xFFFF) << c.name;
    EXPECT_EQ(e->seq, 7u) << c.name;
    EXPECT_EQ(e->psz, c.want_psz) << c.name;
    EXPECT_EQ(e->pl.size(), c.want_pl) << c.name;
    // pf is never set by this export, so it decodes as 0.
    EXPECT_EQ(e->pf, 0) << c.name;
  }
}

TEST(FrameEncodeExport, NullGroupIdGivesTheFailureValue) {
  leave_an_error();
  // A null group id gives the failure buffer with all fields zero, and even this failure leaves no
  // text behind.
  ByteBuffer buf = qel_frame_encode_v(1, nullptr, 0, 0, 1, 0, 0, 1, nullptr, 0);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.len, 0u);
  EXPECT_EQ(buf.cap, 0u);
  EXPECT_EQ(last_error(), "");
}

}  // namespace
}  // namespace quendrel
