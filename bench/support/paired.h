// The library's work and the raw primitive's, timed in alternating short
// batches within one benchmark: library, raw, raw, library, ... Each pair of
// batches runs within a fraction of a millisecond, so a slow spell of a
// shared machine (whose speed here drifted by a third within a minute) falls
// on both sides of the pair alike; the benchmark reports the median of the
// pairs' ratios, which one preempted batch does not move.
//
//   run_paired(state, 256, [&] { library_op(); }, [&] { raw_op(); });
//
// reports counters "ratio" (library time over raw time, median of the
// pairs), "library_ns" and "raw_ns" (median time of one operation of each).
// QUENDREL_BENCH_PAIRED_RATIO (ratios.h) prints the ratio with its goal.
// prepare(), when given, runs before every batch of the library's work,
// untimed (a receiver that needs a new session once its frames are used up).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace quendrel::bench {

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  return v[mid];
}

template <class Library, class Raw, class Prepare>
void run_paired(benchmark::State& st, size_t batch, Library&& library, Raw&& raw, Prepare&& prepare) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios, library_ns, raw_ns;
  auto time_library = [&] {
    prepare();
    const auto start = Clock::now();
    for (size_t i = 0; i < batch; ++i) library();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  auto time_raw = [&] {
    const auto start = Clock::now();
    for (size_t i = 0; i < batch; ++i) raw();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };
  bool library_first = true;
  for (auto _ : st) {
    double lib = 0, r = 0;
    // Turn about, so that neither side always runs on caches the other left.
    if (library_first) {
      lib = time_library();
      r = time_raw();
    } else {
      r = time_raw();
      lib = time_library();
    }
    library_first = !library_first;
    if (r > 0) ratios.push_back(lib / r);
    library_ns.push_back(lib / static_cast<double>(batch));
    raw_ns.push_back(r / static_cast<double>(batch));
  }
  st.counters["ratio"] = median(ratios);
  st.counters["library_ns"] = median(library_ns);
  st.counters["raw_ns"] = median(raw_ns);
}

template <class Library, class Raw>
void run_paired(benchmark::State& st, size_t batch, Library&& library, Raw&& raw) {
  run_paired(st, batch, library, raw, [] {});
}

}  // namespace quendrel::bench
