// Table lookups, in this process, pinned to one CPU:
//   - dict_lookup on a 10^5-key "hash:" table opened as the services open
//     theirs (read-only, DICT_FLAG_LOCK) against a direct Berkeley DB get
//     with the same handle settings (target: time per lookup <= 1.2x the
//     direct get, i.e. ours/baseline rate >= 0.83);
//   - dict_lookup on a small read-only table, answered from its memory copy,
//     against a direct get on the same file; and the price of the copy: open,
//     one lookup and close of a table just under dict_db_copy_limit, with the
//     copy against without;
//   - a cidr table of 10^6 rules against one of 10^3 rules, a miss and a
//     hit per operation (target: within 2x, rate ratio >= 0.5).
// Interleaved rounds, median and range of ours / baseline, CPU per lookup.
// Environment: VORN_BENCH_ROUNDS, VORN_BENCH_SECONDS, VORN_BENCH_CPUS.
#include <db.h>
#include <fcntl.h>
#include <sys/stat.h>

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

std::string make_hash_table(const std::string& name, int keys) {
    std::string base = g_dir + "/" + name;
    DICT* dict = dict_open3("hash", base.c_str(), O_RDWR | O_CREAT | O_TRUNC, DICT_FLAG_KEY_NUL);
    for (int i = 0; i < keys; i++)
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

DB* open_direct(const std::string& base) {
    DB* db;
    db_create(&db, nullptr, 0);
    db->set_cachesize(db, 0, dict_db_cache_size, 0);
    db->set_h_nelem(db, 4096);
    db->open(db, nullptr, (base + ".db").c_str(), nullptr, DB_HASH, DB_RDONLY, 0644);
    return db;
}

bool direct_get(DB* db, const std::string& k) {
    DBT key, value;
    memset(&key, 0, sizeof(key));
    memset(&value, 0, sizeof(value));
    key.data = const_cast<char*>(k.c_str());
    key.size = static_cast<u_int32_t>(k.size() + 1);
    return db->get(db, nullptr, &key, &value, 0) == 0;
}

// dict_lookup of `name` against a direct get on the same file.
void compare_lookups(const char* what, const std::string& base, const char* name,
                     const std::vector<std::string>& keys, int rounds, double seconds) {
    DB* db = open_direct(base);
    dict_register(name, dict_open3("hash", base.c_str(), O_RDONLY, DICT_FLAG_LOCK));
    size_t ours_i = 0, base_i = 0;
    print_comparison(interleave(
        what, "one core", "ratio >= 0.83 (time <= 1.2x)", rounds,
        [&] {
            return run_round(0, 1, seconds, [&](int) {
                return dict_lookup(name, keys[ours_i++ % keys.size()].c_str()) != nullptr;
            });
        },
        [&] {
            return run_round(0, 1, seconds,
                             [&](int) { return direct_get(db, keys[base_i++ % keys.size()]); });
        }));
    db->close(db, 0);
}

std::vector<std::string> every_seventh_key(int keys) {
    std::vector<std::string> out;
    for (int i = 0; i < keys; i += 7) out.push_back("key" + std::to_string(i));
    return out;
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

    printf(
        "%d interleaved rounds of %.1f s per side on cpu %d; cpu: user+sys us per lookup "
        "(this process; no server)\n",
        rounds, seconds, cpus[0]);
    print_header();
    // 10^5 keys: larger than dict_db_copy_limit, so lookups read the file.
    compare_lookups("dict_lookup hash vs DB get", make_hash_table("table", kKeys), "bench:hash",
                    every_seventh_key(kKeys), rounds, seconds);
    // 300 keys, as access tables go: answered from the memory copy.
    compare_lookups("dict_lookup small hash vs DB get", make_hash_table("small", 300),
                    "bench:small", every_seventh_key(300), rounds, seconds);
    // The copy's price, paid once per process at the first lookup.
    const size_t limit = dict_db_copy_limit;
    int keys_at_limit = 100;
    std::string at_limit;
    for (;;) {
        at_limit = make_hash_table("at_limit", keys_at_limit);
        struct stat st;
        if (stat((at_limit + ".db").c_str(), &st) != 0 || (size_t)st.st_size > limit) break;
        keys_at_limit += 100;
    }
    keys_at_limit -= 100;
    at_limit = make_hash_table("at_limit", keys_at_limit);
    auto open_lookup_close = [&](size_t copy_limit) {
        dict_db_copy_limit = copy_limit;
        DICT* d = dict_open3("hash", at_limit.c_str(), O_RDONLY, DICT_FLAG_LOCK);
        bool found = d->lookup(d, "key1") != nullptr;
        d->close(d);
        dict_db_copy_limit = limit;
        return found;
    };
    char what[80];
    snprintf(what, sizeof(what), "first lookup, %d keys, copy/not", keys_at_limit);
    print_comparison(interleave(
        what, "one core", "(the copy's one-time price)", rounds,
        [&] { return run_round(0, 1, seconds, [&](int) { return open_lookup_close(limit); }); },
        [&] { return run_round(0, 1, seconds, [&](int) { return open_lookup_close(0); }); }));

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
