// Group operations at 2, 16, 128 and 1024 members: making an add commit and
// a remove commit, processing a received commit, joining by Welcome and
// loading a group from its store. The join is set beside the time of
// verifying one signature per member, which bounds what a join must do. And
// the cost of a forged application message against a genuine one.
//
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"
#include "support/mls_fixture.h"
#include "support/ratios.h"

namespace {

using namespace quendrel;
using namespace quendrel::mls;
using namespace quendrel::bench;



// A creator, a receiver of its commits at leaf 1, and members without state
// of their own to fill the tree; plus a joiner with a Welcome ready.
//
// The tree is brought to the shape a group settles into: after the single
// add commit, the creator and one member under each of the creator's copath
// nodes (leaves 1, 2, 4, 8, ...) commit with a path, so the creator's copath
// holds one key per level and a commit's path costs one encryption per level.
struct Fixture {
  Member creator{"creator"};
  std::map<uint32_t, std::unique_ptr<Member>> real;  // by leaf
  Member joiner{"joiner"};
  Bytes joiner_welcome;

  Member& receiver() { return *real.at(1); }

  explicit Fixture(uint32_t n) {
    creator.group.emplace(
        std::move(Group::create(creator.store, creator.signer, Credential::basic(to_bytes("creator")))).value());
    std::vector<KeyPackage> kps;
    for (uint32_t leaf = 1; leaf < n; ++leaf) {
      // Appended rather than "m" + ...: GCC 12 warns falsely (-Wrestrict) on that.
      std::string name = "m";
      name += std::to_string(leaf);
      if ((leaf & (leaf - 1)) == 0) {
        auto m = std::make_unique<Member>(name);
        kps.push_back(m->kp.key_package);
        real.emplace(leaf, std::move(m));
        continue;
      }
      SignatureKeyPair s = SignatureKeyPair::generate();
      kps.push_back(std::move(build_key_package(s, Credential::basic(to_bytes(name)),
                                                wall_clock_now()))
                        .value()
                        .key_package);
    }
    auto add = std::move(creator.group->add_members(kps)).value();
    check(creator.group->merge_pending_commit());
    Welcome w = welcome_of(*add.welcome);
    for (auto& [leaf, m] : real) m->group.emplace(std::move(Group::join(m->store, w)).value());

    commit_from(creator);
    for (auto it = real.rbegin(); it != real.rend(); ++it) commit_from(*it->second);

    auto add_joiner = std::move(creator.group->add_members({joiner.kp.key_package})).value();
    joiner_welcome = *add_joiner.welcome;
    creator.group->clear_pending_commit();
  }

  static void check(const Status& s) {
    if (!s.ok()) {
      std::fprintf(stderr, "fixture: %s\n", s.error().message.c_str());
      std::abort();
    }
  }

  void commit_from(Member& from) {
    auto out = from.group->commit({}, true);
    check(out.ok() ? Status() : Status(out.error()));
    check(from.group->merge_pending_commit());
    auto msg = std::move(tls::deserialize<MLSMessage>(out->commit)).value();
    for (Member* m : members()) {
      if (m == &from) continue;
      auto p = m->group->process_message(msg);
      check(p.ok() ? Status() : Status(p.error()));
      check(m->group->merge_staged_commit(std::move(*p->staged_commit)));
    }
  }

  std::vector<Member*> members() {
    std::vector<Member*> out{&creator};
    for (auto& [leaf, m] : real) out.push_back(m.get());
    return out;
  }

  // A commit the creator makes: removing leaf 3, whose path overlaps the
  // creator's, or in a group of two a commit that only refreshes the path.
  Result<CommitOutput> creator_commit() {
    if (creator.group->member_count() >= 4) return creator.group->remove_members({3});
    return creator.group->commit({}, true);
  }
};

// One fixture per benchmark and size, so that no benchmark's commits move
// the ratchets another one relies on.
Fixture& fixture(const std::string& bench, uint32_t n) {
  static std::map<std::pair<std::string, uint32_t>, std::unique_ptr<Fixture>> all;
  auto& f = all[{bench, n}];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void BM_AddCommit(benchmark::State& state) {
  Fixture& f = fixture("add", static_cast<uint32_t>(state.range(0)));
  Member extra("extra");
  for (auto _ : state) {
    auto out = f.creator.group->add_members({extra.kp.key_package});
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    f.creator.group->clear_pending_commit();
    state.ResumeTiming();
  }
}

void BM_RemoveCommit(benchmark::State& state) {
  Fixture& f = fixture("remove", static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto out = f.creator_commit();
    if (!out.ok()) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    f.creator.group->clear_pending_commit();
    state.ResumeTiming();
  }
}

void BM_ProcessCommit(benchmark::State& state) {
  Fixture& f = fixture("process", static_cast<uint32_t>(state.range(0)));
  // A received commit spends nothing until it is merged: one commit is
  // processed again and again, each time as the first time.
  auto out = f.creator_commit();
  f.creator.group->clear_pending_commit();
  if (!out.ok()) {
    state.SkipWithError(out.error().message.c_str());
    return;
  }
  auto msg = std::move(tls::deserialize<MLSMessage>(out->commit)).value();
  for (auto _ : state) {
    auto staged = f.receiver().group->process_message(msg);
    if (!staged.ok()) state.SkipWithError(staged.error().message.c_str());
    benchmark::DoNotOptimize(staged);
  }
}

void BM_JoinByWelcome(benchmark::State& state) {
  Fixture& f = fixture("join", static_cast<uint32_t>(state.range(0)));
  Welcome w = welcome_of(f.joiner_welcome);
  for (auto _ : state) {
    state.PauseTiming();
    store_key_package(*f.joiner.store, f.joiner.kp);
    state.ResumeTiming();
    auto g = Group::join(f.joiner.store, w);
    if (!g.ok()) state.SkipWithError(g.error().message.c_str());
    benchmark::DoNotOptimize(g);
  }
}

void BM_LoadFromStore(benchmark::State& state) {
  Fixture& f = fixture("load", static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto g = Group::load(f.receiver().store, f.receiver().group->group_id());
    if (!g.ok() || !g->has_value()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(g);
  }
}

// An application message from the creator, processed by the member at leaf
// 1: as it was sent, and as a forgery in the creator's name with a broken
// tag, as far ahead as the forward distance lets it go. The forgery is
// refused and spends nothing, so the same one costs as much every time.
void BM_ApplicationMessage(benchmark::State& state) {
  Fixture& f = fixture("application", static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto msg = std::move(tls::deserialize<MLSMessage>(f.creator.group->protect_application(Bytes(100, 7)).value()))
                   .value();
    state.ResumeTiming();
    auto r = f.receiver().group->process_message(std::move(msg));
    if (!r.ok()) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_ForgedFarAhead(benchmark::State& state) {
  Fixture& f = fixture("forged", static_cast<uint32_t>(state.range(0)));
  static std::map<int64_t, Bytes> forged;
  Bytes& wire = forged[state.range(0)];
  if (wire.empty()) {
    const uint32_t kForwardDistance = GroupConfig{}.maximum_forward_distance;
    for (uint32_t g = 0; g <= kForwardDistance; ++g) wire = f.creator.group->protect_application(Bytes(100, 7)).value();
    wire.back() ^= 0x01;  // the content ciphertext ends the message
  }
  auto msg = std::move(tls::deserialize<MLSMessage>(wire)).value();
  for (auto _ : state) {
    auto r = f.receiver().group->process_message(msg);
    if (r.ok()) state.SkipWithError("forgery accepted");
    benchmark::DoNotOptimize(r);
  }
}

// One Ed25519 verification per member: the yardstick of the join.
void BM_VerifySignaturePerMember(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  SecretBytes seed = crypto::ed25519_generate();
  Bytes pub = std::move(crypto::ed25519_public(seed.view())).value();
  Bytes msg(200, 7);
  Bytes sig = std::move(crypto::ed25519_sign(seed.view(), msg)).value();
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(crypto::ed25519_verify(pub, msg, sig));
  }
}

#define GROUP_SIZES Arg(2)->Arg(16)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_AddCommit)->GROUP_SIZES;
BENCHMARK(BM_RemoveCommit)->GROUP_SIZES;
BENCHMARK(BM_ProcessCommit)->GROUP_SIZES;
BENCHMARK(BM_JoinByWelcome)->GROUP_SIZES;
BENCHMARK(BM_LoadFromStore)->GROUP_SIZES;
BENCHMARK(BM_VerifySignaturePerMember)->GROUP_SIZES;
BENCHMARK(BM_ApplicationMessage)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForgedFarAhead)->Arg(2)->Unit(benchmark::kMicrosecond);

QUENDREL_BENCH_RATIO("forgery 1000 generations ahead / genuine application message", "BM_ForgedFarAhead/2",
                     "BM_ApplicationMessage/2", 25);

}  // namespace
