// Pages a server process touches, per mapping: the kernel's referenced bits
// are cleared (/proc/PID/clear_refs), the process serves some requests, and
// /proc/PID/smaps tells per mapping how much was referenced since. This is
// not a timing: it counts the pages (and so the TLB entries and the cache
// lines behind them) that one wake-up of the process needs.
// Page reclaim clears referenced bits as well: under memory pressure the
// counts come out low (code that surely ran shows no page), so measure on
// a machine with memory to spare and compare repeated runs.
// Header-only; needs root (clear_refs of another user's process).
#ifndef VORN_BENCH_FOOTPRINT_H
#define VORN_BENCH_FOOTPRINT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vorn_bench {

// One mapping of /proc/PID/smaps, sizes in kB.
struct Mapping {
    std::string object;  // file base name, or [heap], [stack], [anon], [vdso] ...
    std::string kind;    // text, rodata, relro, data, anon
    long referenced = 0;
    long anonymous = 0;
};

// What kind of pages a mapping holds. A read-only file mapping that holds
// anonymous pages was written once (relocations) and then protected: a
// private copy like .data. Everything not backed by a file is private too.
inline std::string mapping_kind(const std::string& perms, const std::string& path,
                                long anonymous) {
    bool file = !path.empty() && path[0] == '/';
    if (!file) return path == "[vdso]" || path == "[vvar]" || path == "[vsyscall]" ? "text" : "anon";
    if (perms.size() > 2 && perms[2] == 'x') return "text";
    if (perms.size() > 1 && perms[1] == 'w') return "data";
    return anonymous > 0 ? "relro" : "rodata";
}

// Private kinds are copied per process: 64 processes keep 64 copies of
// them in the caches, while text and read-only pages are one copy.
inline bool private_kind(const std::string& kind) {
    return kind == "data" || kind == "relro" || kind == "anon";
}

inline std::vector<Mapping> read_smaps(pid_t pid) {
    std::vector<Mapping> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, perms, path;
    Mapping cur;
    bool open = false;
    auto finish = [&] {
        if (!open) return;
        cur.kind = mapping_kind(perms, path, cur.anonymous);
        size_t slash = path.rfind('/');
        cur.object = path.empty() ? "[anon]" : slash == std::string::npos ? path : path.substr(slash + 1);
        out.push_back(cur);
        open = false;
    };
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        bool field = colon != std::string::npos && colon > 0 && line.find(' ') > colon;
        if (!field) {
            // "start-end perms offset dev inode [path]"
            finish();
            char p[8] = {0};
            int consumed = 0;
            if (sscanf(line.c_str(), "%*s %7s %*s %*s %*s %n", p, &consumed) < 1) continue;
            perms = p;
            path = consumed > 0 && static_cast<size_t>(consumed) <= line.size()
                       ? line.substr(static_cast<size_t>(consumed))
                       : "";
            while (!path.empty() && path.back() == ' ') path.pop_back();
            cur = Mapping();
            open = true;
        } else if (line.compare(0, 11, "Referenced:") == 0) {
            cur.referenced = atol(line.c_str() + 11);
        } else if (line.compare(0, 10, "Anonymous:") == 0) {
            cur.anonymous = atol(line.c_str() + 10);
        }
    }
    finish();
    return out;
}

inline bool clear_refs(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
    if (!f) return false;
    bool ok = fputs("1", f) >= 0;
    return fclose(f) == 0 && ok;
}

// Referenced kB per (object, kind), several mappings of one kind summed.
using Touches = std::map<std::pair<std::string, std::string>, long>;

inline Touches touches(const std::vector<Mapping>& maps) {
    Touches t;
    for (const Mapping& m : maps) t[{m.object, m.kind}] += m.referenced;
    return t;
}

// The per-key median of several measurements (a key missing counts as 0).
inline Touches median_touches(const std::vector<Touches>& runs) {
    Touches keys, out;
    for (const Touches& r : runs)
        for (const auto& kv : r) keys[kv.first] = 0;
    for (const auto& kv : keys) {
        std::vector<long> v;
        for (const Touches& r : runs) {
            auto it = r.find(kv.first);
            v.push_back(it == r.end() ? 0 : it->second);
        }
        std::sort(v.begin(), v.end());
        out[kv.first] = v[v.size() / 2];
    }
    return out;
}

inline long page_kb() { return sysconf(_SC_PAGESIZE) / 1024; }

// Pages of a set of touches: all of them, and the private ones.
struct PageTotals {
    long all = 0, priv = 0;
};

inline PageTotals page_totals(const Touches& t) {
    PageTotals p;
    for (const auto& kv : t) {
        p.all += kv.second / page_kb();
        if (private_kind(kv.first.second)) p.priv += kv.second / page_kb();
    }
    return p;
}

}  // namespace vorn_bench

#endif
