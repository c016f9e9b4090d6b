// Table lookups, in this process, pinned to one CPU:
//   - dict_lookup on a 10^5-key "hash:" table opened as the services open
//     theirs (read-only, DICT_FLAG_LOCK) against a direct Berkeley DB get
//     with the same handle settings (target: time per lookup <= 1.2x the
//     direct get, i.e. ours/baseline rate >= 0.83);
//   - a cidr table of 10^6 rules against one of 10^3 rules, a miss and a
//     hit per operation (target: within 2x, rate ratio >= 0.5).
// Interleaved rounds, median and range of ours / baseline, CPU per lookup.
// Environment: VORN_BENCH_ROUNDS, VORN_BENCH_SECONDS, VORN_BENCH_CPUS.
#include <db.h>
#include <fcntl.h>

#include "bench/bench_support.h"
#include "config/dict.h"
#include "config/dict_db.h"
#include "config/dict_open.h"
#include "util/msg.h"

using namespace vorn;
using namespace vorn_bench;

namespace {

const int kKeys = 100000;

std::string g_dir;

std::string make_hash_table() {
    std::string base = g_dir + "/table";
    DICT* dict = dict_open3("hash", base.c_str(), O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
    for (int i = 0; i < kKeys; i++)
        dict->update(dict, ("key" + std::to_string(i)).c_str(), "some value text");
    dict->close(dict);
    return base;
}

// Distinct host rules in file order, then the hit key's network.
std::string make_cidr(int rules) {
    std::string path = g_dir + "/cidr" + std::to_string(rules);
    std::ofstream out(path);
    for (int i = 0; i < rules; i++)
        out << "10." << ((i >> 16) & 255) << "." << ((i >> 8) & 255) << "." << (i & 255) << " rule"
            << i << "\n";
    out << "172.16.0.0/12 last\n";
    return path;
}

}  // namespace

int main() {
    initNolog();
    char tmpl[] = "/tmp/dict_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_dir = tmpl;
    const int rounds = rounds_from_env(7);
    const double seconds = seconds_from_env(0.5);
    std::vector<int> cpus = usable_cpus();
    if (cpus.empty()) return 1;
    pin_self({cpus[0]});

    const std::string base = make_hash_table();
    std::vector<std::string> keys;
    for (int i = 0; i < kKeys; i += 7) keys.push_back("key" + std::to_string(i));

    DB* db;
    db_create(&db, nullptr, 0);
    db->set_cachesize(db, 0, dict_db_cache_size, 0);
    db->set_h_nelem(db, 4096);
    db->open(db, nullptr, (base + ".db").c_str(), nullptr, DB_HASH, DB_RDONLY, 0644);
    dict_register("bench:hash", dict_open3("hash", base.c_str(), O_RDONLY, DICT_FLAG_LOCK));

    size_t ours_i = 0, base_i = 0;
    printf(
        "%d interleaved rounds of %.1f s per side on cpu %d; cpu: user+sys us per lookup "
        "(this process; no server)\n",
        rounds, seconds, cpus[0]);
    print_header();
    print_comparison(interleave(
        "dict_lookup hash vs DB get", "one core", "ratio >= 0.83 (time <= 1.2x)", rounds,
        [&] {
            return run_round(0, 1, seconds, [&](int) {
                const char* v = dict_lookup("bench:hash", keys[ours_i++ % keys.size()].c_str());
                return v != nullptr;
            });
        },
        [&] {
            return run_round(0, 1, seconds, [&](int) {
                const std::string& k = keys[base_i++ % keys.size()];
                DBT key, value;
                memset(&key, 0, sizeof(key));
                memset(&value, 0, sizeof(value));
                key.data = const_cast<char*>(k.c_str());
                key.size = static_cast<u_int32_t>(k.size() + 1);
                return db->get(db, nullptr, &key, &value, 0) == 0;
            });
        }));
    db->close(db, 0);

    DICT* big = dict_open3("cidr", make_cidr(1000000).c_str(), O_RDONLY, 0);
    DICT* small = dict_open3("cidr", make_cidr(1000).c_str(), O_RDONLY, 0);
    auto cidr_op = [](DICT* d) {
        return d->lookup(d, "192.0.2.1") == nullptr && d->lookup(d, "172.20.1.2") != nullptr;
    };
    print_comparison(interleave(
        "cidr 10^6 rules vs 10^3 rules", "one core", "ratio >= 0.5 (time <= 2x)", rounds,
        [&] { return run_round(0, 1, seconds, [&](int) { return cidr_op(big); }); },
        [&] { return run_round(0, 1, seconds, [&](int) { return cidr_op(small); }); }));
    big->close(big);
    small->close(small);
    if (system(("rm -rf '" + g_dir + "'").c_str()) != 0) return 1;
    return 0;
}
