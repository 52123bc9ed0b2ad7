// Ratios between benchmarks of one run, printed after the run: the library's
// road against the raw primitive it is built on, or a hostile input pattern
// against an ordinary one. Comparing within one run keeps the machine's mood
// out of the figure.
//
//   QUENDREL_BENCH_RATIO("frame road / raw ChaCha20-Poly1305, 160 B",
//                        "BM_FrameRoad/160", "BM_ChaCha20Poly1305SealOpen/160", 1.5);
//
// prints, after the benchmark table,
//   frame road / raw ChaCha20-Poly1305, 160 B: 1.31 (goal <= 1.50)
// using the CPU time per iteration of each named benchmark, the best of its
// repetitions. A ratio whose
// benchmarks did not run (filtered out) is left out.
#pragma once

#include <string>

namespace quendrel::bench {

struct Ratio {
  std::string what;
  std::string numerator;    // full benchmark name, arguments included
  std::string denominator;  // empty: numerator is a paired benchmark (paired.h)
  double goal = 0;          // the most the ratio may be
};

// Registers a ratio; returns a value so a namespace-scope static can call it.
int add_ratio(Ratio ratio);

// How a road's throughput grows with threads, each thread on its own objects,
// beside the same raw cipher work per thread (the machine's own ceiling):
//
//   QUENDREL_BENCH_SCALING("SFrame encrypt + decrypt, 1200 B", "BM_SFrameThreads",
//                          "BM_RawAesGcmThreads", 0.8);
//
// prints, after the benchmark table, for each thread count N that ran:
// throughput at N over throughput at 1 (wall-clock time, all threads'
// iterations, the best of the repetitions) for the library and for raw, and
// the library's speed-up over raw's. The goal (the least that ratio may be)
// applies at the processor count. With no raw benchmark (""), only the
// library's speed-up is printed, with no goal.
struct Scaling {
  std::string what;
  std::string library;  // function name of a benchmark run with ->Threads()
  std::string raw;
  double goal = 0;
};

int add_scaling(Scaling scaling);

}  // namespace quendrel::bench

#define QUENDREL_BENCH_SCALING(what, library, raw, goal)                                               \
  static const int QUENDREL_BENCH_CONCAT(quendrel_bench_scaling_, __COUNTER__) [[maybe_unused]] =      \
      ::quendrel::bench::add_scaling(::quendrel::bench::Scaling{what, library, raw, goal})

// A benchmark that runs the library's work and the raw work in alternating
// batches (paired.h) reports their ratio itself; this prints it, the median
// over the repetitions, against its goal:
//
//   QUENDREL_BENCH_PAIRED_RATIO("SFrame encrypt / raw AES-128-GCM, 1200 B",
//                               "BM_SFrameEncryptVsRaw/suite:0/bytes:1200", 1.2);
#define QUENDREL_BENCH_PAIRED_RATIO(what, benchmark, goal) QUENDREL_BENCH_RATIO(what, benchmark, "", goal)

#define QUENDREL_BENCH_CONCAT2(a, b) a##b
#define QUENDREL_BENCH_CONCAT(a, b) QUENDREL_BENCH_CONCAT2(a, b)
#define QUENDREL_BENCH_RATIO(what, numerator, denominator, goal)                                      \
  static const int QUENDREL_BENCH_CONCAT(quendrel_bench_ratio_, __COUNTER__) [[maybe_unused]] =        \
      ::quendrel::bench::add_ratio(::quendrel::bench::Ratio{what, numerator, denominator, goal})
