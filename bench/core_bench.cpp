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
#include "run_times.h"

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

// What the two sides of a map comparison differ in: the key list, the map
// and how one pair goes in. Each measured loop is written once below, so
// both sides run the same loop.
struct VornMap {
    using Map = Vorn_StringMap;
    using Str = VornString_Base;
    static const std::vector<Str>& keys(size_t n) { return vornKeys(n); }
    static void insert(Map& m, const Str& k, const Str& v) {
        m.find_or_insert(Map::value_type(k, v));
    }
};

struct StdMap {
    using Map = std::unordered_map<std::string, std::string>;
    using Str = std::string;
    static const std::vector<Str>& keys(size_t n) { return stdKeys(n); }
    static void insert(Map& m, const Str& k, const Str& v) { m.emplace(k, v); }
};

template <class Side>
void Insert(benchmark::State& st) {
    const auto& keys = Side::keys(st.range(0));
    const typename Side::Str value(kValue);
    for (auto _ : st) {
        typename Side::Map m;
        for (const auto& k : keys) Side::insert(m, k, value);
        benchmark::DoNotOptimize(m.size());
    }
    st.SetItemsProcessed(st.iterations() * keys.size());
}

template <class Side>
void Find(benchmark::State& st) {
    const auto& keys = Side::keys(st.range(0));
    typename Side::Map m;
    for (const auto& k : keys) m[k] = kValue;
    for (auto _ : st) {
        size_t hits = 0;
        for (const auto& k : keys) hits += m.find(k) != m.end();
        benchmark::DoNotOptimize(hits);
    }
    st.SetItemsProcessed(st.iterations() * keys.size());
}

template <class Side>
void InsertFind(benchmark::State& st) {
    const auto& keys = Side::keys(st.range(0));
    const typename Side::Str value(kValue);
    for (auto _ : st) {
        typename Side::Map m;
        for (const auto& k : keys) Side::insert(m, k, value);
        size_t hits = 0;
        for (const auto& k : keys) hits += m.find(k) != m.end();
        benchmark::DoNotOptimize(hits);
    }
    st.SetItemsProcessed(st.iterations() * keys.size());
}

// Builds one string from range(0) pieces of 1 to 8 bytes.
const char kPieces[] = "abcdefgh";

template <class Str>
void Append(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    for (auto _ : st) {
        Str s;
        for (int i = 0; i < n; ++i) s.append(kPieces, 1 + (i & 7));
        benchmark::DoNotOptimize(s.data());
    }
    st.SetItemsProcessed(st.iterations() * n);
}

// The names pair each of ours (BM_Vorn_*) with its standard counterpart
// (BM_Std_*) for the ratio summary.
void BM_Vorn_Insert(benchmark::State& st) { Insert<VornMap>(st); }
void BM_Std_Insert(benchmark::State& st) { Insert<StdMap>(st); }
void BM_Vorn_Find(benchmark::State& st) { Find<VornMap>(st); }
void BM_Std_Find(benchmark::State& st) { Find<StdMap>(st); }
void BM_Vorn_InsertFind(benchmark::State& st) { InsertFind<VornMap>(st); }
void BM_Std_InsertFind(benchmark::State& st) { InsertFind<StdMap>(st); }
void BM_Vorn_Append(benchmark::State& st) { Append<VornString_Base>(st); }
void BM_Std_Append(benchmark::State& st) { Append<std::string>(st); }

void MapSizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
}
void StringSizes(benchmark::internal::Benchmark* b) {
    b->Arg(16)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Vorn_Insert)->Apply(MapSizes);
BENCHMARK(BM_Std_Insert)->Apply(MapSizes);
BENCHMARK(BM_Vorn_Find)->Apply(MapSizes);
BENCHMARK(BM_Std_Find)->Apply(MapSizes);
BENCHMARK(BM_Vorn_InsertFind)->Apply(MapSizes);
BENCHMARK(BM_Std_InsertFind)->Apply(MapSizes);
BENCHMARK(BM_Vorn_Append)->Apply(StringSizes);
BENCHMARK(BM_Std_Append)->Apply(StringSizes);

class RatioReporter : public RunTimesReporter {
  public:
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
