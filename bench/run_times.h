// Console output as usual, remembering each successful run's real time per
// iteration by benchmark name, for the summaries printed after the table.
#ifndef VORN_BENCH_RUN_TIMES_H
#define VORN_BENCH_RUN_TIMES_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RunTimesReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

  protected:
    std::map<std::string, double> times_;
};

#endif
