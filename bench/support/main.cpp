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

std::vector<Ratio>& ratios() {
  static std::vector<Ratio> r;
  return r;
}

// The console table as usual, plus each run's real seconds per iteration.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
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
        std::printf("\nRatios (real time per iteration, this run):\n");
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quendrel::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
