// Peak heap of a member's group operations as the group grows, the whole
// heap counted (tests/support/counting_heap.cc): processing a small commit
// (an Add, no path) and making the member's own remove commit, at 1024,
// 4096 and 32768 members. The group is as one add commit leaves it: every
// parent node blank, so a commit's path is encrypted to every other member,
// the most a commit can cost. The counters give the peak above what was
// live before the call and the commit's size; the README's security notes
// quote them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"
#include "support/counting_allocator.h"
#include "support/mls_fixture.h"

namespace {

using namespace quendrel;
using namespace quendrel::mls;
using namespace quendrel::bench;
using quendrel::testing::MemoryProbe;


// A creator at leaf 0, a receiver at leaf n - 2, and n - 3 members without
// state of their own: n - 1 members in a tree of n leaves, one left for an add
// (32768 leaves is the most a group has).
struct Fixture {
  Member creator{"creator"};
  Member receiver{"receiver"};

  explicit Fixture(uint32_t n) {
    creator.group.emplace(must(Group::create(creator.store, creator.signer, Credential::basic(to_bytes("creator"))),
                               "create"));
    std::vector<KeyPackage> kps;
    for (uint32_t leaf = 1; leaf + 2 < n; ++leaf) {
      std::string name = "m";
      name += std::to_string(leaf);
      kps.push_back(
          must(build_key_package(SignatureKeyPair::generate(), Credential::basic(to_bytes(name)), wall_clock_now()),
               "key package")
              .key_package);
    }
    kps.push_back(receiver.kp.key_package);
    // A commit carries at most kMaxProposalsByValue Adds; the receiver comes
    // with the last of them.
    std::optional<Bytes> welcome_msg;
    for (size_t at = 0; at < kps.size(); at += 1000) {
      std::vector<KeyPackage> some(kps.begin() + at, kps.begin() + std::min(kps.size(), at + 1000));
      welcome_msg = must(creator.group->add_members(some), "add").welcome;
      must(creator.group->merge_pending_commit(), "merge");
    }
    auto welcome = must(tls::deserialize<MLSMessage>(*welcome_msg), "welcome");
    receiver.group.emplace(must(Group::join(receiver.store, std::get<Welcome>(welcome.message)), "join"));
  }
};

Fixture& fixture(uint32_t n) {
  static std::map<uint32_t, std::unique_ptr<Fixture>> all;
  auto& f = all[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void report(benchmark::State& state, int64_t peak, size_t commit_bytes) {
  state.counters["peak_B"] = static_cast<double>(peak);
  state.counters["commit_B"] = static_cast<double>(commit_bytes);
  state.counters["peak_per_member_B"] = static_cast<double>(peak) / static_cast<double>(state.range(0));
}

// The receiver processes the creator's commit adding one member: a few
// hundred bytes of input.
void BM_ProcessAddCommitPeak(benchmark::State& state) {
  Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  Member extra("extra");
  int64_t peak = 0;
  size_t size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CommitOutput out = must(f.creator.group->add_members({extra.kp.key_package}), "add");
    f.creator.group->clear_pending_commit();
    MLSMessage msg = must(tls::deserialize<MLSMessage>(out.commit), "commit");
    size = out.commit.size();
    state.ResumeTiming();
    MemoryProbe probe;
    auto staged = f.receiver.group->process_message(std::move(msg));
    peak = probe.peak();
    if (!staged.ok()) state.SkipWithError(staged.error().message.c_str());
    benchmark::DoNotOptimize(staged);
  }
  report(state, peak, size);
}

// The creator removes leaf 1 and makes the commit (its path to every other
// member).
void BM_OwnRemoveCommitPeak(benchmark::State& state) {
  Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  int64_t peak = 0;
  size_t size = 0;
  for (auto _ : state) {
    MemoryProbe probe;
    auto out = f.creator.group->remove_members({1});
    peak = probe.peak();
    if (!out.ok()) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    size = out->commit.size();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    f.creator.group->clear_pending_commit();
    state.ResumeTiming();
  }
  report(state, peak, size);
}

#define MEMORY_SIZES Arg(1024)->Arg(4096)->Arg(32768)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ProcessAddCommitPeak)->MEMORY_SIZES;
BENCHMARK(BM_OwnRemoveCommitPeak)->MEMORY_SIZES;

}  // namespace
