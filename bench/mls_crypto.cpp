// The MLS primitives that commits and joins spend their time in: HPKE seal
// and open (one per path secret), Ed25519 sign and verify (one per leaf,
// key package and message), and the exporter behind every frame key.
#include <benchmark/benchmark.h>

#include "crypto/crypto.h"
#include "mls/crypto/encrypt_with_label.h"
#include "mls/crypto/hpke.h"
#include "mls/crypto/labeled.h"

namespace {

using namespace quendrel;

// A path secret sized plaintext under the UpdatePath label, as TreeKEM uses it.
void BM_HpkeSeal(benchmark::State& state) {
  mls::hpke::KeyPair r = mls::hpke::generate_key_pair();
  Bytes context(100, 0x11), pt(32, 0x22);
  for (auto _ : state) {
    auto sealed = mls::encrypt_with_label(r.public_key, "UpdatePathNode", context, pt);
    if (!sealed.ok()) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_HpkeSeal);

void BM_HpkeOpen(benchmark::State& state) {
  mls::hpke::KeyPair r = mls::hpke::generate_key_pair();
  Bytes context(100, 0x11), pt(32, 0x22);
  auto sealed = mls::encrypt_with_label(r.public_key, "UpdatePathNode", context, pt);
  if (!sealed.ok()) {
    state.SkipWithError("seal failed");
    return;
  }
  for (auto _ : state) {
    auto opened = mls::decrypt_with_label(r.private_key.view(), "UpdatePathNode", context, sealed->enc,
                                          sealed->ciphertext);
    if (!opened.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_HpkeOpen);

void BM_Ed25519Sign(benchmark::State& state) {
  SecretBytes seed = crypto::ed25519_generate();
  Bytes content(static_cast<size_t>(state.range(0)), 0x33);
  for (auto _ : state) {
    auto sig = mls::sign_with_label(seed.view(), "LeafNodeTBS", content);
    if (!sig.ok()) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign)->Arg(256);

void BM_Ed25519Verify(benchmark::State& state) {
  SecretBytes seed = crypto::ed25519_generate();
  Bytes pub = *crypto::ed25519_public(seed.view());
  Bytes content(static_cast<size_t>(state.range(0)), 0x33);
  Bytes sig = *mls::sign_with_label(seed.view(), "LeafNodeTBS", content);
  for (auto _ : state) {
    bool ok = mls::verify_with_label(pub, "LeafNodeTBS", content, sig);
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify)->Arg(256);

void BM_MlsExporter32(benchmark::State& state) {
  Bytes exporter_secret(32, 0x44);
  Bytes label = to_bytes("qel/audio");
  for (auto _ : state) {
    auto key = mls::mls_export(exporter_secret, label, {}, 32);
    if (!key.ok()) state.SkipWithError("export failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_MlsExporter32);

}  // namespace
