// Core containers against the standard library, measured in the same run:
// Vorn_HashMap<string,string> insert and find vs std::unordered_map, and
// VornString_Base append of many short pieces vs std::string. After the
// usual table, a summary prints each ours/std time ratio (below 1: faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/vornhashmap.h"
#include "core/vornstring.h"

namespace {

using vorn::Vorn_StringMap;
using vorn::VornString_Base;

// Keys like those of headers and parameters: short, shared prefixes.
const std::vector<std::string>& stdKeys(size_t n) {
    static std::map<size_t, std::vector<std::string>> cache;
    auto& v = cache[n];
    if (v.empty()) {
        v.reserve(n);
        for (size_t i = 0; i < n; ++i)
            v.push_back("param-" + std::to_string(i * 2654435761u % 100000007u));
    }
    return v;
}

const std::vector<VornString_Base>& vornKeys(size_t n) {
    static std::map<size_t, std::vector<VornString_Base>> cache;
    auto& v = cache[n];
    if (v.empty()) {
        v.reserve(n);
        for (const std::string& k : stdKeys(n))
            v.emplace_back(k.data(), static_cast<int32_t>(k.size()));
    }
    return v;
}

const char kValue[] = "value-of-moderate-size";

void BM_Vorn_Insert(benchmark::State& st) {
    const auto& keys = vornKeys(st.range(0));
    const VornString_Base value(kValue);
    for (auto _ : st) {
        Vorn_StringMap m;
        for (const auto& k : keys) m.find_or_insert(Vorn_StringMap::value_type(k, value));
        benchmark::DoNotOptimize(m.size());
    }
    st.SetItemsProcessed(st.iterations() * keys.size());
}

void BM_Std_Insert(benchmark::State& st) {
    const auto& keys = stdKeys(st.range(0));
    const std::string value(kValue);
    for (auto _ : st) {
        std::unordered_map<std::string, std::string> m;
        for (const auto& k : keys) m.emplace(k, value);
        benchmark::DoNotOptimize(m.size());
    }
    st.SetItemsProcessed(st.iterations() * keys.size());
}

void BM_Vorn_Find(benchmark::State& st) {
    const auto& keys = vornKeys(st.range(0));
    Vorn_StringMap m;
    for (const auto& k : keys) m[k] = kValue;
    for (auto _ : st) {
        size_t hits = 0;
        for (const auto& k : keys) hits += m.find(k) != m.end();
        benchmark::DoNotOptimize(hits);
    }
    st.SetItemsProcessed(st.iterations() * keys.size());
}

void BM_Std_Find(benchmark::State& st) {
    const auto& keys = stdKeys(st.range(0));
    std::unordered_map<std::string, std::string> m;
    for (const auto& k : keys) m[k] = kValue;
    for (auto _ : st) {
        size_t hits = 0;
        for (const auto& k : keys) hits += m.find(k) != m.end();
        benchmark::DoNotOptimize(hits);
    }
    st.SetItemsProcessed(st.iterations() * keys.size());
}

void BM_Vorn_InsertFind(benchmark::State& st) {
    const auto& keys = vornKeys(st.range(0));
    const VornString_Base value(kValue);
    for (auto _ : st) {
        Vorn_StringMap m;
        for (const auto& k : keys) m.find_or_insert(Vorn_StringMap::value_type(k, value));
        size_t hits = 0;
        for (const auto& k : keys) hits += m.find(k) != m.end();
        benchmark::DoNotOptimize(hits);
    }
    st.SetItemsProcessed(st.iterations() * keys.size());
}

void BM_Std_InsertFind(benchmark::State& st) {
    const auto& keys = stdKeys(st.range(0));
    const std::string value(kValue);
    for (auto _ : st) {
        std::unordered_map<std::string, std::string> m;
        for (const auto& k : keys) m.emplace(k, value);
        size_t hits = 0;
        for (const auto& k : keys) hits += m.find(k) != m.end();
        benchmark::DoNotOptimize(hits);
    }
    st.SetItemsProcessed(st.iterations() * keys.size());
}

// Builds one string from range(0) pieces of 1 to 8 bytes.
const char kPieces[] = "abcdefgh";

void BM_Vorn_Append(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    for (auto _ : st) {
        VornString_Base s;
        for (int i = 0; i < n; ++i) s.append(kPieces, 1 + (i & 7));
        benchmark::DoNotOptimize(s.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}

void BM_Std_Append(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    for (auto _ : st) {
        std::string s;
        for (int i = 0; i < n; ++i) s.append(kPieces, 1 + (i & 7));
        benchmark::DoNotOptimize(s.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}

BENCHMARK(BM_Vorn_Insert)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_Insert)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vorn_Find)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_Find)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vorn_InsertFind)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_InsertFind)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Vorn_Append)->Arg(16)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Std_Append)->Arg(16)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Console output as usual, remembering each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\nratio ours/std (real time; < 1 means ours is faster)\n");
        for (const auto& t : times_) {
            const std::string& name = t.first;
            if (name.compare(0, 8, "BM_Vorn_") != 0) continue;
            const std::string base = "BM_Std_" + name.substr(8);
            auto it = times_.find(base);
            if (it == times_.end() || it->second <= 0) continue;
            std::printf("  %-28s %6.3f\n", name.substr(8).c_str(), t.second / it->second);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
