// Generated payload records for round trips and interop: zero, the edges of
// every width and random values, byte strings empty or up to 300 bytes.
// Length fields match their bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

#include "clients/wire/kwo_message.h"
#include "clients/wire/vux_payload.h"
#include "clients/wire/zyn_signal.h"

namespace quendrel::clients::test {

class RecordGenerator {
 public:
  explicit RecordGenerator(uint64_t seed) : rng_(seed) {}

  VuxPayload vux() { return VuxPayload{u32(), u32(), u64(), u32(), bytes()}; }
  ZynSignal zyn() {
    ZynSignal s{u32(), u32(), u32(), u32(), 0, bytes()};
    s.args_length = static_cast<uint32_t>(s.args.size());
    return s;
  }
  KwoMessage kwo() {
    KwoMessage m{u64(), u32(), u64(), u32(), u8(), u8(), 0, bytes()};
    m.content_length = static_cast<uint32_t>(m.content.size());
    return m;
  }

 private:
  uint64_t u64() { return pick(64); }
  uint32_t u32() { return static_cast<uint32_t>(pick(32)); }
  uint8_t u8() { return static_cast<uint8_t>(pick(8)); }
  Bytes bytes() {
    size_t n = rng_() % 4 == 0 ? 0 : rng_() % 300;
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }
  uint64_t pick(unsigned bits) {
    uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
    switch (rng_() % 5) {
      case 0: return 0;
      case 1: return max;
      case 2: return std::min<uint64_t>(max, uint64_t{1} << (rng_() % bits));
      default: return rng_() & max;
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace quendrel::clients::test
