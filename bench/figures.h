// Shared by the benchmark programs: runs the registered Google Benchmark
// cases, collects their times, and prints the figures that scripts/bench
// reports, one "FIGURE name value unit" line each.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace mvbench {

// Real time per iteration in milliseconds, and user counters, of each run,
// keyed by the benchmark's name (counters as "name/counter").
using Times = std::map<std::string, double>;

class Collector : public benchmark::ConsoleReporter {
 public:
  // No colour: escape codes would run into the FIGURE lines that follow.
  explicit Collector(Times* t) : ConsoleReporter(OO_None), times_(t) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      double ns = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond   ? 1e6
                                             : r.time_unit == benchmark::kMicrosecond ? 1e3
                                             : r.time_unit == benchmark::kSecond      ? 1e9
                                                                                      : 1.0);
      (*times_)[r.benchmark_name()] = ns / 1e6;
      for (const auto& [k, c] : r.counters) (*times_)[r.benchmark_name() + "/" + k] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  Times* times_;
};

// Runs every registered benchmark (honouring the usual --benchmark_* flags).
inline Times RunAll(int argc, char** argv) {
  Times t;
  benchmark::Initialize(&argc, argv);
  Collector c(&t);
  benchmark::RunSpecifiedBenchmarks(&c);
  benchmark::Shutdown();
  return t;
}

inline void Figure(const std::string& name, double value, const std::string& unit) {
  std::printf("FIGURE %s %.4g %s\n", name.c_str(), value, unit.c_str());
  std::fflush(stdout);
}

}  // namespace mvbench
