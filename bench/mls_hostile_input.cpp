// Peak heap bytes per input byte of hostile MLS input, for each C function
// that reads it: the inputs of the memory test (tests/support/hostile_mls.h),
// each run once against its own sessions while the whole heap is counted
// (tests/support/counting_heap.cc). The counters give the input's size, the
// peak above what was live before the call, and their ratio; the test holds
// the ratio to 16 and 1 MiB, and the time column shows the call's cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quendrel.h"
#include "support/counting_allocator.h"
#include "support/hostile_mls.h"

namespace {

using quendrel::testing::HostileInput;
using quendrel::testing::MemoryProbe;

void BM_HostileInput(benchmark::State& state, const HostileInput* in) {
  int64_t peak = 0;
  for (auto _ : state) {
    MemoryProbe probe;
    const bool failed = in->run();
    peak = probe.peak();
    benchmark::DoNotOptimize(failed);
  }
  const double bytes = static_cast<double>(in->bytes.size());
  state.counters["input_B"] = bytes;
  state.counters["peak_B"] = static_cast<double>(peak);
  state.counters["peak_per_input_B"] = static_cast<double>(peak) / bytes;
}

// Every input, made once; each is run once, since some change the sessions
// they are aimed at (a Welcome, once accepted, is spent).
const int kRegistered = [] {
  static const std::vector<HostileInput> inputs = quendrel::testing::hostile_mls_inputs();
  for (const HostileInput& in : inputs) {
    benchmark::RegisterBenchmark((in.entry + "/" + in.name).c_str(), BM_HostileInput, &in)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
