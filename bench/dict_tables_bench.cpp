// Table lookups: a 10^5-key "hash:" table through dict_lookup against a
// direct Berkeley DB get with the same handle settings, and cidr lookup cost
// as the rule list grows (a linear scan, so it grows with the rule count).
#include <benchmark/benchmark.h>
#include <db.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/dict.h"
#include "config/dict_db.h"
#include "config/dict_open.h"
#include "util/msg.h"

using namespace vorn;

namespace {

constexpr int kKeys = 100000;

std::string TableBase() {
    static std::string base = [] {
        char dir[] = "/tmp/dict_bench_XXXXXX";
        std::string d = mkdtemp(dir);
        std::string b = d + "/table";
        DICT* dict = dict_open3("hash", b.c_str(), O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
        for (int i = 0; i < kKeys; i++) {
            std::string k = "key" + std::to_string(i);
            dict->update(dict, k.c_str(), "some value text");
        }
        dict->close(dict);
        return b;
    }();
    return base;
}

std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; i += 7) keys.push_back("key" + std::to_string(i));
    return keys;
}

void BM_DirectDbGet(benchmark::State& state) {
    std::string path = TableBase() + ".db";
    DB* db;
    db_create(&db, nullptr, 0);
    db->set_cachesize(db, 0, dict_db_cache_size, 0);
    db->set_h_nelem(db, 4096);
    db->open(db, nullptr, path.c_str(), nullptr, DB_HASH, DB_RDONLY, 0644);
    auto keys = Keys();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& k = keys[i++ % keys.size()];
        DBT key, value;
        memset(&key, 0, sizeof(key));
        memset(&value, 0, sizeof(value));
        key.data = (void*)k.c_str();
        key.size = k.size() + 1;
        int rc = db->get(db, nullptr, &key, &value, 0);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(value.data);
    }
    db->close(db, 0);
}
BENCHMARK(BM_DirectDbGet);

void LibraryLookup(benchmark::State& state, int flags, const char* reg) {
    DICT* dict = dict_open3("hash", TableBase().c_str(), O_RDONLY, flags);
    dict_register(reg, dict);
    auto keys = Keys();
    size_t i = 0;
    for (auto _ : state) {
        const char* v = dict_lookup(reg, keys[i++ % keys.size()].c_str());
        benchmark::DoNotOptimize(v);
    }
    dict_unregister(reg);
}
void BM_DictLookup(benchmark::State& state) { LibraryLookup(state, 0, "bench:nolock"); }
BENCHMARK(BM_DictLookup);
// What callers in this system use: a shared flock around each lookup.
void BM_DictLookupLocked(benchmark::State& state) {
    LibraryLookup(state, DICT_FLAG_LOCK, "bench:lock");
}
BENCHMARK(BM_DictLookupLocked);

void BM_CidrLookup(benchmark::State& state) {
    int rules = (int)state.range(0);
    char dir[] = "/tmp/cidr_bench_XXXXXX";
    std::string path = std::string(mkdtemp(dir)) + "/cidr";
    {
        std::ofstream out(path);
        for (int i = 0; i < rules; i++)
            out << "10." << (i / 256) % 256 << "." << i % 256 << ".0/24 rule" << i << "\n";
    }
    DICT* dict = dict_open3("cidr", path.c_str(), O_RDONLY, 0);
    for (auto _ : state) {
        // Misses walk the whole list: the worst case.
        const char* v = dict->lookup(dict, "192.0.2.1");
        benchmark::DoNotOptimize(v);
    }
    dict->close(dict);
    unlink(path.c_str());
    rmdir(dir);
}
BENCHMARK(BM_CidrLookup)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
    initNolog();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
