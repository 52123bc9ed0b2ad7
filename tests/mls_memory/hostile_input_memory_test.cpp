// Hostile MLS input through the C interface costs memory in proportion to
// its size, and no input ends the process: each input of the shapes that
// once cost hundreds of bytes per byte, or ended the process, comes back
// with a clear error, and the heap at its peak during the call stays within
// 16 bytes per input byte and 1 MiB. The whole heap is counted: operator
// new, malloc and libcrypto's allocations (support/counting_heap.cc).
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "mls/limits.h"
#include "quendrel.h"
#include "support/counting_allocator.h"
#include "support/hostile_mls.h"

namespace quendrel::testing {
namespace {

constexpr int64_t kBytesPerInputByte = 16;
constexpr int64_t kSlack = int64_t{1} << 20;

std::string last_error() {
  char* s = qel_last_error();
  std::string out(s);
  qel_string_free(s);
  return out;
}

// Kept where the optimiser cannot see them unused, so the allocations stay.
void* volatile g_sink;

// What the bound stands on: every kind of allocation the library makes is
// counted.
TEST(HostileInputMemory, TheCounterSeesEveryAllocator) {
  MemoryProbe probe;
  auto owned = std::make_unique<char[]>(4096);
  g_sink = owned.get();
  EXPECT_GE(probe.retained(), 4096) << "operator new";
  void* raw = std::malloc(8192);
  g_sink = raw;
  EXPECT_GE(probe.retained(), 4096 + 8192) << "malloc";
  void* crypto = OPENSSL_malloc(16384);
  g_sink = crypto;
  EXPECT_GE(probe.retained(), 4096 + 8192 + 16384) << "libcrypto";
  EXPECT_GE(probe.peak(), 4096 + 8192 + 16384);
  OPENSSL_free(crypto);
  std::free(raw);
}

TEST(HostileInputMemory, EachShapeIsRefusedWithinItsBound) {
  const auto inputs = hostile_mls_inputs();
  ASSERT_FALSE(inputs.empty());
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name + " to " + in.entry);
    MemoryProbe probe;
    const bool failed = in.run();
    const int64_t peak = probe.peak();
    const std::string error = last_error();
    if (in.error.empty()) {
      EXPECT_FALSE(failed) << error;
    } else {
      EXPECT_TRUE(failed);
      EXPECT_EQ(error.rfind(in.error, 0), 0u) << error;
    }
    const int64_t bound = kBytesPerInputByte * static_cast<int64_t>(in.bytes.size()) + kSlack;
    EXPECT_LE(peak, bound) << peak << " bytes at the peak for " << in.bytes.size() << " bytes of input";
  }
}

// The proposals of other members that one epoch keeps hold at most the
// queue's bound in memory: what the receiver retains once its queue is
// full, proposals decoded and stored records together, with room for what
// else the messages change (the sender's ratchet, the store's other
// records).
TEST(HostileInputMemory, TheProposalQueueHoldsAtMostItsBound) {
  constexpr int64_t kOtherState = 64 << 10;
  for (const auto& f : proposal_floods()) {
    SCOPED_TRACE(f.name);
    MemoryProbe probe;
    size_t queued = 0;
    for (const Bytes& m : f.messages) {
      if (qel_mls_process_message(f.receiver, m.data(), m.size()) != 3) break;
      ++queued;
    }
    EXPECT_EQ(last_error(), "mls: process: the proposal queue of this epoch is full");
    EXPECT_LT(queued, f.messages.size());
    EXPECT_LE(probe.retained(), static_cast<int64_t>(mls::kMaxQueuedProposalBytes) + kOtherState)
        << queued << " queued";
  }
}

}  // namespace
}  // namespace quendrel::testing
