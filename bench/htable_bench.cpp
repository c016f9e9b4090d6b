// HTABLE against std::unordered_map<std::string, char*>: enter N distinct
// keys, then find each of them once, for N = 10^5 and 10^6. Both sides copy
// their keys (as HTABLE does) and are built from empty, so the numbers
// include growth. Compare items_per_second of the two benchmarks per N.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/htable.h"

using namespace vorn;

namespace {

const std::vector<std::string>& keys(size_t n) {
    static std::vector<std::string> cache;
    if (cache.size() != n) {
        cache.clear();
        cache.reserve(n);
        char buf[32];
        // Shaped like parameter and table keys: a word and a number.
        for (size_t i = 0; i < n; i++) {
            snprintf(buf, sizeof(buf), "key_%zu.example", i * 2654435761u % 1000000007u);
            cache.emplace_back(buf);
        }
    }
    return cache;
}

void BM_HtableEnterFind(benchmark::State& state) {
    const auto& k = keys((size_t)state.range(0));
    char value[] = "v";
    for (auto _ : state) {
        HTABLE* table = htable_create(13);
        for (const auto& s : k) htable_enter(table, s.c_str(), value);
        size_t found = 0;
        for (const auto& s : k) found += htable_find(table, s.c_str()) != nullptr;
        benchmark::DoNotOptimize(found);
        if (found != k.size()) state.SkipWithError("lost keys");
        htable_free(table, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)k.size());
}

void BM_UnorderedMapEnterFind(benchmark::State& state) {
    const auto& k = keys((size_t)state.range(0));
    char value[] = "v";
    for (auto _ : state) {
        std::unordered_map<std::string, char*> map;
        for (const auto& s : k) map.emplace(s, value);
        size_t found = 0;
        for (const auto& s : k) found += map.find(s) != map.end();
        benchmark::DoNotOptimize(found);
        if (found != k.size()) state.SkipWithError("lost keys");
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)k.size());
}

}  // namespace

BENCHMARK(BM_HtableEnterFind)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapEnterFind)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
