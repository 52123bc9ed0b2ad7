// A hash for tables keyed by ids that a peer chooses (media source ids,
// request ids, message ids). With a plain hash a peer can pick ids that all
// land in one bucket and turn every lookup into a walk of the whole table;
// under SipHash-1-3 with a key drawn once per process from the
// operating system's generator, no choice of ids does better than chance.
//
//   std::unordered_map<uint32_t, uint32_t, crypto::PeerIdHash<uint32_t>> high_water;
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace quendrel::crypto {

struct SipKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// The process's key, drawn on first use.
const SipKey& peer_id_hash_key();

namespace detail {

// SipHash-c-d over whole little-endian 64-bit words (the message length is a
// multiple of 8).
template <int C, int D, class... Words>
constexpr uint64_t siphash_words(const SipKey& k, Words... words) {
  uint64_t v0 = k.k0 ^ 0x736f6d6570736575ULL;
  uint64_t v1 = k.k1 ^ 0x646f72616e646f6dULL;
  uint64_t v2 = k.k0 ^ 0x6c7967656e657261ULL;
  uint64_t v3 = k.k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  };
  (absorb(words), ...);
  // The last block holds only the message length, in its top byte.
  absorb(uint64_t{8 * sizeof...(Words)} << 56);
  v2 ^= 0xff;
  for (int i = 0; i < D; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace detail

template <class Id>
struct PeerIdHash;

// Each table takes a copy of the key when it is made, so a lookup touches
// no shared state.
template <class Id>
  requires std::is_integral_v<Id>
struct PeerIdHash<Id> {
  SipKey key = peer_id_hash_key();
  size_t operator()(Id id) const {
    return static_cast<size_t>(detail::siphash_words<1, 3>(key, static_cast<uint64_t>(id)));
  }
};

template <class A, class B>
  requires std::is_integral_v<A> && std::is_integral_v<B>
struct PeerIdHash<std::pair<A, B>> {
  SipKey key = peer_id_hash_key();
  size_t operator()(const std::pair<A, B>& id) const {
    return static_cast<size_t>(
        detail::siphash_words<1, 3>(key, static_cast<uint64_t>(id.first), static_cast<uint64_t>(id.second)));
  }
};

}  // namespace quendrel::crypto
