#include "crypto/keyed_hash.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace quendrel::crypto {
namespace {

// The reference vectors of SipHash-2-4 (key 00..0f, message 00..07 and
// 00..0f) check the rounds, the word order and the length block that
// SipHash-1-3 shares with it.
TEST(KeyedHash, SipHashReferenceVectors) {
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  EXPECT_EQ((detail::siphash_words<2, 4>(key, 0x0706050403020100ULL)), 0x93f5f5799a932462ULL);
  EXPECT_EQ((detail::siphash_words<2, 4>(key, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL)),
            0x3f2acc7f57c29bdbULL);
}

// Ids a peer would pick against a plain hash (multiples of a bucket count,
// pairs that differ in one member) spread like any others.
TEST(KeyedHash, PatternedIdsSpreadOverBuckets) {
  constexpr size_t kBuckets = 1031;
  constexpr uint32_t kIds = 4096;
  PeerIdHash<uint32_t> single;
  PeerIdHash<std::pair<uint32_t, uint64_t>> pair;
  std::unordered_set<size_t> single_buckets, pair_buckets;
  for (uint32_t i = 0; i < kIds; ++i) {
    single_buckets.insert(single(i * static_cast<uint32_t>(kBuckets)) % kBuckets);
    pair_buckets.insert(pair({i * static_cast<uint32_t>(kBuckets), 0}) % kBuckets);
  }
  // 4096 random draws from 1031 buckets leave about 19 empty; all in one
  // bucket would leave 1030.
  EXPECT_GT(single_buckets.size(), kBuckets * 9 / 10);
  EXPECT_GT(pair_buckets.size(), kBuckets * 9 / 10);
  EXPECT_NE(pair({1, 2}), pair({2, 1}));
  EXPECT_EQ(single.key.k0, PeerIdHash<uint64_t>{}.key.k0);
}

}  // namespace
}  // namespace quendrel::crypto
