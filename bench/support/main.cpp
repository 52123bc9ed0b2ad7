// The main of every bench program: runs the benchmarks as benchmark_main
// would, then prints the registered ratios from the times just measured.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

// The console table as usual, plus each benchmark's CPU seconds per
// iteration (every benchmark here runs on one thread and never waits, so CPU
// time is its cost, without the time other work on a shared machine takes it
// off the processor): the least over its repetitions.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        const double t = run.cpu_accumulated_time / static_cast<double>(run.iterations);
        auto [it, fresh] = seconds_.try_emplace(name_without_repeats(run.run_name.str()), t);
        if (!fresh && t < it->second) it->second = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    bool header = false;
    for (const Ratio& r : ratios()) {
      auto num = seconds_.find(r.numerator), den = seconds_.find(r.denominator);
      if (num == seconds_.end() || den == seconds_.end() || den->second <= 0) continue;
      if (!header) {
        std::printf("\nRatios (CPU time per iteration, best of the repetitions, this run):\n");
        header = true;
      }
      const double ratio = num->second / den->second;
      std::printf("  %-64s %6.2f (goal <= %.2f)%s\n", r.what.c_str(), ratio, r.goal,
                  ratio <= r.goal ? "" : "  ABOVE GOAL");
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int add_ratio(Ratio ratio) {
  ratios().push_back(std::move(ratio));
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
  benchmark::Shutdown();
  return 0;
}
