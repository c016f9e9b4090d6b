// Name-based lookup in the parameter dictionary against a direct hash-table
// lookup with the same keys, and expansion of a value with nested references.
// Compare BM_DictLookupByName with BM_HtableFindDirect (target: under 2x),
// and BM_DictEvalNested with BM_DictEvalLiteral of the same result length.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/dict.h"
#include "config/mail_conf.h"
#include "util/htable.h"
#include "util/mymalloc.h"

using namespace vorn;

namespace {

constexpr int kParams = 10000;

struct Fixture {
    std::vector<std::string> names;
    HTABLE* direct;
    Fixture() {
        direct = htable_create(0);
        for (int i = 0; i < kParams; i++) {
            names.push_back("param_" + std::to_string(i * 7919 % 100003));
            std::string value = "value " + std::to_string(i);
            mail_conf_update(names.back().c_str(), value.c_str());
            htable_enter(direct, names.back().c_str(), mystrdup(value.c_str()));
        }
        // Five nested references: n1 -> n2 -> ... -> n5 -> literal text.
        mail_conf_update("n1", "/a${n2}");
        mail_conf_update("n2", "/b$(n3)");
        mail_conf_update("n3", "/c$n4");
        mail_conf_update("n4", "/d${n5}");
        mail_conf_update("n5", "/e$n6");
        mail_conf_update("n6", "/end");
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_DictLookupByName(benchmark::State& state) {
    Fixture& f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dict_lookup(CONFIG_DICT, f.names[i].c_str()));
        if (++i == f.names.size()) i = 0;
    }
}
BENCHMARK(BM_DictLookupByName);

void BM_HtableFindDirect(benchmark::State& state) {
    Fixture& f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(htable_find(f.direct, f.names[i].c_str()));
        if (++i == f.names.size()) i = 0;
    }
}
BENCHMARK(BM_HtableFindDirect);

void BM_DictEvalNested(benchmark::State& state) {
    fixture();
    for (auto _ : state) benchmark::DoNotOptimize(dict_eval(CONFIG_DICT, "$n1", 1));
}
BENCHMARK(BM_DictEvalNested);

void BM_DictEvalLiteral(benchmark::State& state) {
    fixture();
    for (auto _ : state) benchmark::DoNotOptimize(dict_eval(CONFIG_DICT, "/a/b/c/d/e/end", 1));
}
BENCHMARK(BM_DictEvalLiteral);

}  // namespace

BENCHMARK_MAIN();
