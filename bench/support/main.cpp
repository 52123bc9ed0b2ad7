// The main of every bench program: runs the benchmarks as benchmark_main
// would, then prints the registered ratios from the times just measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/paired.h"
#include "support/ratios.h"

namespace quendrel::bench {
namespace {

// "BM_X/bytes:64/repeats:3" names the same benchmark as "BM_X/bytes:64".
std::string name_without_repeats(std::string name) {
  const size_t at = name.find("/repeats:");
  if (at == std::string::npos) return name;
  const size_t end = name.find('/', at + 1);
  return name.erase(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<Ratio>& ratios() {
  static std::vector<Ratio> r;
  return r;
}

std::vector<Scaling>& scalings() {
  static std::vector<Scaling> s;
  return s;
}

// The console table as usual, plus each benchmark's CPU seconds per
// iteration (the benchmarks of ratios run on one thread and never wait, so
// CPU time is their cost, without the time other work on a shared machine
// takes them off the processor): the least over its repetitions. For the
// scaling tables, throughput by wall-clock time, which is what threads buy:
// the most over the repetitions.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        const double t = run.cpu_accumulated_time / static_cast<double>(run.iterations);
        auto [it, fresh] = seconds_.try_emplace(name_without_repeats(run.run_name.str()), t);
        if (!fresh && t < it->second) it->second = t;
        if (auto paired = run.counters.find("ratio"); paired != run.counters.end()) {
          paired_[name_without_repeats(run.run_name.str())].push_back(paired->second.value);
        }
        // Iterations of all threads per second of wall-clock time (the
        // library reports the threads' mean wall-clock time).
        if (run.real_accumulated_time > 0) {
          const double rate = static_cast<double>(run.iterations) / run.real_accumulated_time;
          double& best = throughput_[{run.run_name.function_name, run.threads}];
          if (rate > best) best = rate;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    bool header = false;
    for (const Ratio& r : ratios()) {
      double ratio = 0;
      if (r.denominator.empty()) {
        auto pairs = paired_.find(r.numerator);
        if (pairs == paired_.end() || pairs->second.empty()) continue;
        ratio = median(pairs->second);
      } else {
        auto num = seconds_.find(r.numerator), den = seconds_.find(r.denominator);
        if (num == seconds_.end() || den == seconds_.end() || den->second <= 0) continue;
        ratio = num->second / den->second;
      }
      if (!header) {
        std::printf("\nRatios (this run; paired: the median over the repetitions of the median ratio of alternating "
                    "batches; others: CPU time per iteration, best of the repetitions):\n");
        header = true;
      }
      std::printf("  %-64s %6.2f (goal <= %.2f)%s\n", r.what.c_str(), ratio, r.goal,
                  ratio <= r.goal ? "" : "  ABOVE GOAL");
    }
    std::fflush(stdout);
  }

  void print_scalings() const {
    const int64_t processors = std::thread::hardware_concurrency();
    bool header = false;
    for (const Scaling& s : scalings()) {
      const double lib1 = rate(s.library, 1), raw1 = s.raw.empty() ? 0 : rate(s.raw, 1);
      if (lib1 <= 0 || (!s.raw.empty() && raw1 <= 0)) continue;
      if (!header) {
        std::printf("\nScaling (all threads' iterations per wall-clock second against one thread's, best of the "
                    "repetitions, this run; %lld processors):\n",
                    static_cast<long long>(processors));
        header = true;
      }
      std::printf("  %s\n", s.what.c_str());
      if (s.raw.empty()) {
        std::printf("    %7s %10s\n", "threads", "speed-up");
      } else {
        std::printf("    %7s %10s %10s %14s\n", "threads", "speed-up", "raw", "speed-up / raw");
      }
      for (const auto& [key, lib] : throughput_) {
        if (key.first != s.library) continue;
        const int64_t n = key.second;
        if (s.raw.empty()) {
          std::printf("    %7lld %10.2f\n", static_cast<long long>(n), lib / lib1);
          continue;
        }
        const double raw = rate(s.raw, n);
        if (raw <= 0) continue;
        const double ratio = (lib / lib1) / (raw / raw1);
        std::printf("    %7lld %10.2f %10.2f %14.2f", static_cast<long long>(n), lib / lib1, raw / raw1, ratio);
        if (n == processors) std::printf(" (goal >= %.2f)%s", s.goal, ratio >= s.goal ? "" : "  BELOW GOAL");
        std::printf("\n");
      }
    }
    std::fflush(stdout);
  }

 private:
  double rate(const std::string& function, int64_t threads) const {
    auto it = throughput_.find({function, threads});
    return it == throughput_.end() ? 0 : it->second;
  }

  std::map<std::string, double> seconds_;
  std::map<std::string, std::vector<double>> paired_;
  std::map<std::pair<std::string, int64_t>, double> throughput_;
};

}  // namespace

int add_ratio(Ratio ratio) {
  ratios().push_back(std::move(ratio));
  return 0;
}

int add_scaling(Scaling scaling) {
  scalings().push_back(std::move(scaling));
  return 0;
}

}  // namespace quendrel::bench

int main(int argc, char** argv) {
  // Five repetitions, run in random interleaved order, unless the command
  // line says otherwise. A ratio compares two benchmarks: run one after the
  // other, a slow spell of a shared machine can fall on all repetitions of
  // one side (the same binary's ratios moved by 0.2 from run to run);
  // interleaved, each side's best repetition meets the same machine.
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](std::string_view flag) {
    for (char* a : args) {
      if (std::string_view(a).substr(0, flag.size()) == flag) return true;
    }
    return false;
  };
  static char kRepetitions[] = "--benchmark_repetitions=5";
  static char kInterleave[] = "--benchmark_enable_random_interleaving=true";
  if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, kRepetitions);
  if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, kInterleave);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quendrel::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  reporter.print_scalings();
  benchmark::Shutdown();
  return 0;
}
