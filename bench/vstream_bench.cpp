// Line reading and formatting throughput of VSTREAM/VSTRING against the
// standard library doing the same work in the same run:
//  - vstring_get_nonl over a 100 MB file of short lines vs std::getline on an
//    std::ifstream and vs getline(3) on a stdio FILE;
//  - vstring_sprintf_append of a mixed format vs snprintf appended to a
//    growing std::string.
// The ratios (ours / baseline; below 1 is faster) are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "util/msg.h"
#include "util/vstream.h"
#include "util/vstring.h"
#include "util/vstring_vstream.h"

using namespace vorn;

namespace {

// A lower bound, not an exact size: make_file tests it before each line, so the file ends with the
// line that reaches or passes it.
constexpr long FILE_BYTES = 100L * 1024 * 1024;

// Empty until make_file sets it, so main has to call that before any benchmark opens the file.
std::string& data_path() {
    static std::string path;
    return path;
}

// Writes the test file once: short lines of varying length.
void make_file() {
    // The process id keeps two runs at the same time from sharing, or deleting, each other's file.
    data_path() = "/tmp/vorn_vstream_bench_" + std::to_string(getpid()) + ".txt";
    FILE* fp = fopen(data_path().c_str(), "w");
    if (fp == nullptr) msg_fatal("open %s: %m", data_path().c_str());
    long written = 0;
    for (long i = 0; written < FILE_BYTES; i++) {
        int n = fprintf(fp, "line %ld of the test%s\n", i, (i % 5) ? "" : " with a longer tail");
        written += n;
    }
    // Buffered data may reach the disk only at the close, so a full disk can first show up here.
    if (fclose(fp) != 0) msg_fatal("write %s: %m", data_path().c_str());
}

// The line buffer is allocated once and reused across passes, as in the two baselines, so the
// timing covers opening, reading and closing the file but hardly any allocation for lines.
void BM_vstring_get_nonl(benchmark::State& state) {
    VSTRING* line = vstring_alloc(100);
    long lines = 0, bytes = 0;
    for (auto _ : state) {
        VSTREAM* fp = vstream_fopen(data_path().c_str(), O_RDONLY, 0);
        if (fp == nullptr) msg_fatal("open %s: %m", data_path().c_str());
        while (vstring_get_nonl(line, fp) != VSTREAM_EOF) {
            lines++;
            // The newline is stripped from the line, so one byte is added back. Every line in the
            // file ends in a newline, which makes the total equal the file size on each pass.
            bytes += VSTRING_LEN(line) + 1;
        }
        vstream_fclose(fp);
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(bytes);
    vstring_free(line);
}

void BM_std_getline_ifstream(benchmark::State& state) {
    std::string line;
    long lines = 0, bytes = 0;
    for (auto _ : state) {
        std::ifstream in(data_path());
        while (std::getline(in, line)) {
            lines++;
            bytes += (long)line.size() + 1;
        }
    }
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(bytes);
}

// getline allocates and enlarges the buffer through line and cap; both persist between passes, and
// the buffer is freed once after the loop.
void BM_getline3(benchmark::State& state) {
    char* line = nullptr;
    size_t cap = 0;
    long lines = 0, bytes = 0;
    for (auto _ : state) {
        FILE* fp = fopen(data_path().c_str(), "r");
        if (fp == nullptr) msg_fatal("open %s: %m", data_path().c_str());
        ssize_t n;
        while ((n = getline(&line, &cap, fp)) >= 0) {
            lines++;
            // No extra byte here, because the count returned by getline already includes the
            // newline.
            bytes += n;
        }
        fclose(fp);
    }
    free(line);
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(bytes);
}

constexpr int APPENDS = 10000;

void BM_vstring_sprintf_append(benchmark::State& state) {
    // Both sides start from an empty string each round and grow it.
    for (auto _ : state) {
        // Starting small and allocating anew each round keeps the cost of growth in the
        // measurement.
        VSTRING* vp = vstring_alloc(16);
        for (int i = 0; i < APPENDS; i++)
            vstring_sprintf_append(vp, "%s=%d; %5.2f|%c %lu ", "key", i, i * 0.5, 'x',
                                   (unsigned long)i * 7);
        benchmark::DoNotOptimize(vstring_str(vp));
        vstring_free(vp);
    }
    state.SetItemsProcessed(state.iterations() * APPENDS);
}

void BM_snprintf_std_string(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        // clear alone would keep the capacity of the previous round, and the later rounds would
        // then append without growing, unlike the VSTRING side.
        out.shrink_to_fit();
        for (int i = 0; i < APPENDS; i++) {
            // The longest result, at i = 9999, is "key=9999; 4999.50|x 69993 " with 26 characters.
            // It fits, so n is the number of bytes really in buf; snprintf would return the
            // untruncated length otherwise.
            char buf[128];
            int n = snprintf(buf, sizeof(buf), "%s=%d; %5.2f|%c %lu ", "key", i, i * 0.5, 'x',
                             (unsigned long)i * 7);
            out.append(buf, (size_t)n);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * APPENDS);
}

// A minimum time adds a suffix to the reported name, which is why the ratios search by prefix.
BENCHMARK(BM_vstring_get_nonl)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_std_getline_ifstream)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_getline3)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_vstring_sprintf_append)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_snprintf_std_string)->Unit(benchmark::kMicrosecond);

// Console output plus the ratios of each of ours to its baselines.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Keeps only plain runs, not aggregates such as means. A repeated name overwrites the earlier
    // time.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // The library calls this once the runs are over, when both times of a pair can be present.
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("BM_vstring_get_nonl", "BM_getline3");
        ratio("BM_vstring_get_nonl", "BM_std_getline_ifstream");
        ratio("BM_vstring_sprintf_append", "BM_snprintf_std_string");
    }

  private:
    // Takes the first name that starts with the given text, and prints nothing if either side was
    // filtered out. The recorded times are in each benchmark's own unit, so both members of a pair
    // must be registered with the same one: 50 ms against 100 ms prints 0.50.
    void ratio(const std::string& ours, const std::string& base) {
        auto find = [&](const std::string& prefix) -> double {
            for (const auto& [name, t] : times)
                if (name.rfind(prefix, 0) == 0) return t;
            return 0;
        };
        double a = find(ours), b = find(base);
        if (a > 0 && b > 0) printf("ratio %s / %s = %.2f\n", ours.c_str(), base.c_str(), a / b);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    make_file();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The file is needed until the last pass has finished, as each pass opens it again by name.
    unlink(data_path().c_str());
    benchmark::Shutdown();
    return 0;
}
