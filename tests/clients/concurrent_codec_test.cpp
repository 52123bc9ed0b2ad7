// The codecs share no mutable state: threads running them at once get the
// same bytes and records as one thread alone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "record_generator.h"

namespace quendrel::clients {
namespace {

// Same order as the three encodings each record has in expected.
constexpr PayloadFormat kFormats[] = {PayloadFormat::kCbor, PayloadFormat::kProtobuf,
                                      PayloadFormat::kFlatBuffers};

TEST(ConcurrentPayloadCodecs, ThreadsAgreeWithOneThread) {
  // Seed 11 makes the 40 records the same on every run.
  test::RecordGenerator gen(11);
  std::vector<KwoMessage> records;
  std::vector<Bytes> expected;
  for (int i = 0; i < 40; ++i) {
    records.push_back(gen.kwo());
    // expected holds record i's encoding in format f at index i * 3 + f.
    for (auto f : kFormats) expected.push_back(encode_kwo_message(records.back(), f));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads each re-encode and decode every record in every format at once; a miss only
    // counts up the atomic, and the check waits until all are joined.
    threads.emplace_back([&] {
      for (size_t i = 0; i < records.size(); ++i) {
        for (size_t f = 0; f < 3; ++f) {
          const Bytes& wire = expected[i * 3 + f];
          auto back = decode_kwo_message(wire, kFormats[f]);
          if (encode_kwo_message(records[i], kFormats[f]) != wire || !back.ok() || !(*back == records[i])) {
            ++mismatches;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quendrel::clients
