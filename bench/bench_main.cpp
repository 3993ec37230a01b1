// The main of every benchmark program: the library's own run, with one
// difference. A benchmark that could not measure what it names (it called
// state.SkipWithError) is listed again at the end with its reason, and the
// program exits 1, so that a script running it sees the failure instead of a
// table with a hole in it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

class FailureNotingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) failures_.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FailureNotingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failures().empty()) return 0;
  std::fprintf(stderr, "%s: %zu benchmark(s) measured nothing:\n", argv[0], reporter.failures().size());
  for (const auto& failure : reporter.failures()) std::fprintf(stderr, "  %s\n", failure.c_str());
  return 1;
}
