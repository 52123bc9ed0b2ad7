#include "clients/dedupe_window.h"

#include <gtest/gtest.h>

namespace quendrel::clients {
namespace {

TEST(DedupeWindow, RemembersWithinAnEpochAndForgetsAtAnother) {
  DedupeWindow<uint32_t> w;
  EXPECT_FALSE(w.epoch_marker().has_value());
  w.enter_epoch(4);
  EXPECT_TRUE(w.insert_new(17));
  EXPECT_FALSE(w.insert_new(17));
  w.enter_epoch(4);  // same epoch: nothing forgotten
  EXPECT_FALSE(w.insert_new(17));
  w.enter_epoch(5);
  EXPECT_EQ(w.size(), 0u);
  EXPECT_TRUE(w.insert_new(17));
  w.reset();
  EXPECT_FALSE(w.epoch_marker().has_value());
  EXPECT_FALSE(w.contains(17));
}

TEST(DedupeWindow, EvictsTheOldestBeyondTheLimit) {
  DedupeWindow<uint32_t> w;
  w.enter_epoch(0);
  // Ids 1..10001: the 10001st pushes id 1 out.
  for (uint32_t id = 1; id <= kDedupeLimit + 1; ++id) ASSERT_TRUE(w.insert_new(id)) << id;
  EXPECT_EQ(w.size(), kDedupeLimit);
  EXPECT_FALSE(w.insert_new(2));  // the second is still remembered
  EXPECT_TRUE(w.insert_new(1));   // the first is new again, and evicts the second
  EXPECT_TRUE(w.insert_new(2));   // which evicts the third
  EXPECT_FALSE(w.contains(3));
  EXPECT_TRUE(w.contains(4));
  EXPECT_FALSE(w.insert_new(kDedupeLimit + 1));
  EXPECT_EQ(w.size(), kDedupeLimit);
}

TEST(DedupeWindow, EvictionGoesOldestFirstInEveryEpoch) {
  // The second epoch starts on storage the first one left wrapped round.
  DedupeWindow<uint32_t> w;
  w.enter_epoch(1);
  for (uint32_t id = 0; id < kDedupeLimit + 500; ++id) ASSERT_TRUE(w.insert_new(id));
  w.enter_epoch(2);
  for (uint32_t id = 0; id < kDedupeLimit + 3000; ++id) ASSERT_TRUE(w.insert_new(id)) << id;
  for (uint32_t id = 0; id < 3000; ++id) ASSERT_FALSE(w.contains(id)) << id;
  for (uint32_t id = 3000; id < kDedupeLimit + 3000; ++id) ASSERT_TRUE(w.contains(id)) << id;
}

}  // namespace
}  // namespace quendrel::clients
