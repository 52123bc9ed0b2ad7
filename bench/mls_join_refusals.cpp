// What a forged Welcome costs its joiner against a genuine join, at 4096
// leaves: a Welcome refused by one check of its own (the GroupInfo's
// signature, the joiner's leaf, the confirmation tag) must cost a small part
// of the genuine join, whose signature per leaf dominates; otherwise one
// Welcome sent again and again (the key package survives a refusal) keeps
// the joiner busy at the price of one send each.
//
// The forgeries are made by the group's creator, who can sign a GroupInfo:
// each passes the tree hash and every check before its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "mls/group/group.h"
#include "mls/group/key_package_bundle.h"
#include "mls/group/welcome_join.h"
#include "mls/messages/mls_message.h"
#include "mls/tls/codec.h"
#include "mls/tree/group_tree.h"
#include "support/mls_fixture.h"
#include "support/ratios.h"
#include "support/welcome_seal.h"

namespace {

using namespace quendrel;
using namespace quendrel::mls;
using namespace quendrel::bench;

constexpr uint32_t kLeaves = 4096;


// A creator and kLeaves - 2 members added a thousand at a time, then the
// joiner added by a commit whose Welcome is kept: the joiner's tree has kLeaves leaves,
// every one validly signed.
struct Fixture {
  std::shared_ptr<KeyValueStore> creator_store = std::make_shared<KeyValueStore>();
  SignatureKeyPair creator_signer = SignatureKeyPair::generate();
  std::shared_ptr<KeyValueStore> joiner_store = std::make_shared<KeyValueStore>();
  SignatureKeyPair joiner_signer = SignatureKeyPair::generate();
  KeyPackageBundle joiner_kp;
  Welcome genuine;
  Welcome bad_signature;
  Welcome without_joiner_leaf;
  Welcome wrong_confirmation_tag;

  Fixture() {
    store_signer(*creator_store, creator_signer);
    Group creator = must(Group::create(creator_store, creator_signer, Credential::basic(to_bytes("creator"))), "create");
    std::vector<KeyPackage> kps;
    for (uint32_t leaf = 1; leaf + 1 < kLeaves; ++leaf) {
      std::string name = "m";
      name += std::to_string(leaf);
      kps.push_back(must(build_key_package(SignatureKeyPair::generate(), Credential::basic(to_bytes(name)),
                                           wall_clock_now()),
                         "key package")
                        .key_package);
    }
    // A commit carries at most kMaxProposalsByValue Adds.
    for (size_t at = 0; at < kps.size(); at += 1000) {
      std::vector<KeyPackage> some(kps.begin() + at, kps.begin() + std::min(kps.size(), at + 1000));
      must(creator.add_members(some), "add");
      check(creator.merge_pending_commit());
    }

    store_signer(*joiner_store, joiner_signer);
    joiner_kp = must(build_key_package(joiner_signer, Credential::basic(to_bytes("joiner")), wall_clock_now()), "kp");
    genuine = welcome_of(*must(creator.add_members({joiner_kp.key_package}), "add joiner").welcome);

    OpenedWelcome opened = must(open_welcome(genuine, joiner_kp.ref, joiner_kp.init_private.view(),
                                             [](const PreSharedKeyID&) { return std::optional<SecretBytes>(); }),
                                "open");
    {
      GroupInfo gi = opened.group_info;
      gi.signature[0] ^= 1;
      bad_signature = seal(gi, opened);
    }
    {
      // The joiner's leaf with another encryption key, the tree hash and the
      // signature made anew: a group the joiner was never added to.
      GroupInfo gi = opened.group_info;
      Extension* ext = nullptr;
      for (Extension& e : gi.extensions) {
        if (e.type == extension_type::kRatchetTree) ext = &e;
      }
      RatchetTree tree = must(deserialize_suite_tree(ext->data), "tree");
      for (SharedNode& n : tree) {
        if (n && n->leaf() && *n->leaf() == joiner_kp.key_package.leaf_node) {
          Node other = *n;
          other.leaf()->encryption_key[0] ^= 1;
          n = SharedNode(std::move(other));
        }
      }
      ext->data = must(tls::serialize(tree), "tree encode");
      gi.group_context.tree_hash = must(GroupTree::from_wire(std::move(tree)), "tree").root_hash();
      check(sign_group_info(gi, creator_signer.private_key.view()));
      without_joiner_leaf = seal(gi, opened);
    }
    {
      GroupInfo gi = opened.group_info;
      gi.confirmation_tag[0] ^= 1;
      check(sign_group_info(gi, creator_signer.private_key.view()));
      wrong_confirmation_tag = seal(gi, opened);
    }
  }

  Welcome seal(const GroupInfo& gi, const OpenedWelcome& opened) const {
    return welcome_of(must(testing::seal_welcome(joiner_kp.key_package, gi, opened.group_secrets,
                                                 opened.psk_secret.view()),
                           "seal"));
  }

  static void check(const Status& s) {
    if (!s.ok()) {
      std::fprintf(stderr, "fixture: %s\n", s.error().message.c_str());
      std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// `refusal` empty: the join must succeed; otherwise it must fail with it.
void BM_Join(benchmark::State& state, Welcome Fixture::*welcome, std::string refusal) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    store_key_package(*f.joiner_store, f.joiner_kp);
    state.ResumeTiming();
    auto g = Group::join(f.joiner_store, f.*welcome);
    const bool as_meant = refusal.empty() ? g.ok() : !g.ok() && g.error().message == refusal;
    if (!as_meant) {
      state.SkipWithError((g.ok() ? std::string("joined") : g.error().message).c_str());
      break;
    }
    benchmark::DoNotOptimize(g);
  }
}

BENCHMARK_CAPTURE(BM_Join, genuine, &Fixture::genuine, "")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Join, bad_group_info_signature, &Fixture::bad_signature, "GroupInfo signature is invalid")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Join, without_joiner_leaf, &Fixture::without_joiner_leaf, "this member's leaf is not in the tree")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Join, wrong_confirmation_tag, &Fixture::wrong_confirmation_tag, "confirmation tag does not match")
    ->Unit(benchmark::kMillisecond);

QUENDREL_BENCH_RATIO("bad GroupInfo signature / genuine join, 4096 leaves", "BM_Join/bad_group_info_signature",
                     "BM_Join/genuine", 0.10);
QUENDREL_BENCH_RATIO("Welcome without the joiner's leaf / genuine join, 4096 leaves", "BM_Join/without_joiner_leaf",
                     "BM_Join/genuine", 0.10);
QUENDREL_BENCH_RATIO("wrong confirmation tag / genuine join, 4096 leaves", "BM_Join/wrong_confirmation_tag",
                     "BM_Join/genuine", 0.10);

}  // namespace
