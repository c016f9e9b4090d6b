// Counters of the master's services and processes, and their JSON and
// OpenMetrics renderings.

#include "process/master_stats.h"

#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

namespace {

// Event hooks update two static tables, one keyed by service record and one by pid, and three
// renderings read them back. Counter updates go through stats_of and proc_stats, where an absent
// entry is created on access, while the renderings use snapshot, which joins the live service list
// and the child table with the counters and adds no entries. The reload calls work as a pair:
// begin saves the names that end compares with the new list. The start time is set by whichever
// hook or rendering needs it first. There is no locking, so the calls must come from one thread.
struct ServStats {
    long started = 0;   // processes forked
    long reaped = 0;    // processes reaped
    long abnormal = 0;  // reaped with a non-zero wait status
    long served = 0;    // busy transitions of the status records
    // Wall-clock second at which the throttle is due to end, 0 after release. It is worked out
    // here from the delay and serves the renderings; it drives no timer.
    time_t throttle_until = 0;
    // Stays set until the entry is erased or replaced, and mutes the throttle messages meanwhile.
    bool stopping = false;
};

// Made at spawn and erased at reap, so a pid that the system hands out again starts from zero.
struct ProcStats {
    time_t started = 0;
    long served = 0;
};

// Keyed by the record's address: a service record lives from its start to
// its stop, and the entry goes with it.
std::map<const MASTER_SERV*, ServStats>& serv_stats() {
    // Built on the first call, so there is no dependence on static initialisation order. Map nodes
    // do not move, so a reference from stats_of survives later insertions.
    static std::map<const MASTER_SERV*, ServStats> table;
    return table;
}

std::unordered_map<int, ProcStats>& proc_stats() {
    static std::unordered_map<int, ProcStats> table;
    return table;
}

// 0 until note_start first runs, so the reported start is that of the first hook or rendering, not
// of the program's exec.
time_t start_time;
long generation;
time_t last_reload;
// Copies of the names, so they outlast any service record that the reload drops.
std::vector<std::string> names_before_reload;

void note_start() {
    if (start_time == 0) start_time = time(nullptr);
}

// operator[] adds a zeroed entry for a service that was not announced, which lets the hooks count
// without checking first.
ServStats& stats_of(const MASTER_SERV* serv) {
    note_start();
    return serv_stats()[serv];
}

// The result goes unescaped into metric labels and forms the prefix of the reload keys, so it must
// stay free of quotes, backslashes and newlines.
const char* transport_name(int type) {
    switch (type) {
        case MASTER_SERV_UNIX:
            return "unix";
        case MASTER_SERV_INET:
            return "inet";
        case MASTER_SERV_FIFO:
            return "fifo";
    }
    return "unknown";
}

// Gives an empty string for a missing or empty argument vector, so callers can hand the result
// straight to the string writers.
const char* command_of(const MASTER_SERV* serv) {
    return serv->args != nullptr && serv->args->argc > 0 ? serv->args->argv[0] : "";
}

// Services in list order, and the processes of each sorted by pid.
struct ServView {
    // Borrowed, like the process pointers below: a view must be used up before a service stops or
    // a process is reaped.
    const MASTER_SERV* serv;
    // A copy, all zero for a service without an entry.
    ServStats stats;
    std::vector<const MASTER_PROC*> procs;
};

// The first pass gives each service a position, the second deals out the processes, so the child
// table is walked once and not once per service. With pids 12 and 7 in the second service and 9 in
// the first, out[0] gets 9 and out[1] gets 7, 12 after the sort.
std::vector<ServView> snapshot() {
    std::vector<ServView> out;
    std::map<const MASTER_SERV*, size_t> index;
    for (const MASTER_SERV* serv = master_head; serv != nullptr; serv = serv->next) {
        ServView view{serv, {}, {}};
        // find rather than operator[], so that rendering leaves the table unchanged.
        auto it = serv_stats().find(serv);
        if (it != serv_stats().end()) view.stats = it->second;
        // A position stays valid when push_back moves the views to a larger buffer; a pointer
        // would not.
        index[serv] = out.size();
        out.push_back(view);
    }
    if (master_child_table != nullptr) {
        // The array ends with a null pointer. It is a temporary that must be freed below; the
        // entries it points to stay in the table.
        BINHASH_INFO** list = binhash_list(master_child_table);
        for (BINHASH_INFO** info = list; *info != nullptr; info++) {
            const MASTER_PROC* proc = reinterpret_cast<const MASTER_PROC*>((*info)->value);
            auto it = index.find(proc->serv);
            // A process whose service is no longer in the list appears in no rendering.
            if (it != index.end()) out[it->second].procs.push_back(proc);
        }
        myfree(reinterpret_cast<char*>(list));
    }
    // Hash order is arbitrary; sorting by pid keeps successive outputs comparable.
    for (ServView& view : out)
        std::sort(view.procs.begin(), view.procs.end(),
                  [](const MASTER_PROC* a, const MASTER_PROC* b) { return a->pid < b->pid; });
    return out;
}

// A pid without an entry yields zeros, which the JSON and text renderings show as age 0 with no
// connections.
ProcStats proc_view(const MASTER_PROC* proc) {
    auto it = proc_stats().find(proc->pid);
    return it == proc_stats().end() ? ProcStats() : it->second;
}

// Length of the well-formed UTF-8 sequence at cp, or 0.
size_t utf8_length(const unsigned char* cp) {
    unsigned char c = cp[0];
    size_t len;
    unsigned int min;
    if (c < 0x80) return 1;
    // 0xc0 and 0xc1 could start only overlong forms of ASCII, and bytes above 0xf4 would lead past
    // U+10FFFF, so neither range is accepted as a first byte.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    // The shift leaves the payload bits of the first byte: 0x1f, 0x0f or 0x07 for length 2, 3 or
    // 4. For E2 82 AC, code goes from 0x2 to 0x82 to 0x20AC, which is at least 0x800, so the
    // result is 3.
    unsigned int code = c & (0x7f >> len);
    for (size_t n = 1; n < len; n++) {
        if ((cp[n] & 0xc0) != 0x80) return 0;  // also stops at the NUL
        code = (code << 6) | (cp[n] & 0x3f);
    }
    // Refuses what the byte patterns alone let through: E0 80 80 is an overlong 0, ED A0 80 is the
    // surrogate U+D800, and F4 90 80 80 is 0x110000.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return len;
}

// Service names and commands come from master.conf: any byte may appear.
// Both formats want UTF-8; a byte that is not part of a well-formed
// sequence is written as U+FFFD. escape gives the text for an ASCII
// character, or null to copy it.
std::string utf8_text(const char* text, const char* (*escape)(unsigned char, char*)) {
    std::string out;
    const char replacement[] = "\xef\xbf\xbd";
    for (const unsigned char* cp = reinterpret_cast<const unsigned char*>(text); *cp;) {
        size_t len = utf8_length(cp);
        if (len == 0) {
            out += replacement;
            // Advances one byte, not the expected length, so valid text after a broken sequence
            // survives: E2 82 41 becomes two U+FFFD and an A.
            cp++;
        } else if (len == 1) {
            char buf[8];
            const char* esc = escape(*cp, buf);
            if (esc != nullptr)
                out += esc;
            else
                out += static_cast<char>(*cp);
            cp++;
        } else {
            out.append(reinterpret_cast<const char*>(cp), len);
            cp += len;
        }
    }
    return out;
}

const char* json_escape(unsigned char ch, char* buf) {
    if (ch == '"') return "\\\"";
    if (ch == '\\') return "\\\\";
    // JSON demands escapes below 0x20; DEL is escaped as well, to keep the output printable.
    if (ch < 0x20 || ch == 0x7f) {
        snprintf(buf, 8, "\\u%04x", ch);
        return buf;
    }
    return nullptr;
}

void json_string(std::string& out, const char* text) {
    out += '"';
    out += utf8_text(text, json_escape);
    out += '"';
}

// Pass comma as false for the last field of an object, since JSON allows no trailing comma.
void json_field(std::string& out, const char* name, long value, bool comma = true) {
    json_string(out, name);
    out += ':';
    out += std::to_string(value);
    if (comma) out += ',';
}

void json_time(std::string& out, const char* name, time_t value, bool comma = true) {
    json_string(out, name);
    out += ':';
    // 0 stands for no such time, so last_reload is null before the first reload instead of a date
    // in 1970.
    out += value > 0 ? std::to_string(static_cast<long long>(value)) : "null";
    if (comma) out += ',';
}

// Label values: backslash, double quote and newline are escaped.
const char* label_escape(unsigned char ch, char*) {
    if (ch == '"') return "\\\"";
    if (ch == '\\') return "\\\\";
    if (ch == '\n') return "\\n";
    return nullptr;
}

std::string label_value(const char* text) { return utf8_text(text, label_escape); }

// Returned without braces so that the process samples can append a pid label; metric_sample adds
// the braces.
std::string serv_labels(const MASTER_SERV* serv) {
    return "service=\"" + label_value(serv->name) + "\",transport=\"" + transport_name(serv->type) +
           "\",command=\"" + label_value(command_of(serv)) + "\"";
}

// Takes the family name without _total, even for a counter; OpenMetrics puts that suffix on the
// samples alone.
void metric_family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += "\n# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += '\n';
}

void metric_sample(std::string& out, const std::string& name, const std::string& labels,
                   long long value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

void master_stats_service_new(MASTER_SERV* serv) {
    // Assignment overwrites whatever is left under a reused address, where insert would keep the
    // old counts.
    serv_stats()[serv] = ServStats();
    note_start();
}

void master_stats_stopping(MASTER_SERV* serv) { stats_of(serv).stopping = true; }

// Must be the last hook for a service, because a later one would create the entry again through
// stats_of. Erasing an absent entry does nothing.
void master_stats_service_gone(MASTER_SERV* serv) { serv_stats().erase(serv); }

void master_stats_spawned(MASTER_PROC* proc) {
    stats_of(proc->serv).started++;
    ProcStats stats;
    stats.started = time(nullptr);
    // Replaces any earlier entry for this pid, including its connection count.
    proc_stats()[proc->pid] = stats;
}

void master_stats_taken(MASTER_PROC* proc) {
    stats_of(proc->serv).served++;
    // If no spawn was noted for this pid, the entry made here has start time 0, which the age
    // calculations treat as unknown.
    proc_stats()[proc->pid].served++;
}

void master_stats_reaped(MASTER_PROC* proc, int wait_status) {
    ServStats& stats = stats_of(proc->serv);
    stats.reaped++;
    // This is the raw wait status, not the exit code: on common systems exit(1) gives 256 and
    // death by signal 9 gives 9, so both count, while exit(0) gives 0.
    if (wait_status != 0) stats.abnormal++;
    proc_stats().erase(proc->pid);
}

void master_stats_throttled(MASTER_SERV* serv) {
    ServStats& stats = stats_of(serv);
    // Recorded for a stopping service too; just the message is held back.
    stats.throttle_until = time(nullptr) + serv->throttle_delay;
    if (!stats.stopping)
        msg_notice("service %s: throttled for %d seconds", serv->name, serv->throttle_delay);
}

void master_stats_unthrottled(MASTER_SERV* serv) {
    ServStats& stats = stats_of(serv);
    stats.throttle_until = 0;
    if (!stats.stopping) msg_notice("service %s: throttle released", serv->name);
}

// Must run before the service list changes, or the comparison in master_stats_reload_end finds no
// difference. The transport is part of the key, so inet:smtp and unix:smtp count as two services.
void master_stats_reload_begin() {
    names_before_reload.clear();
    for (const MASTER_SERV* serv = master_head; serv != nullptr; serv = serv->next)
        names_before_reload.push_back(std::string(transport_name(serv->type)) + ":" + serv->name);
}

void master_stats_reload_end() {
    // Counted before the message, so the first reload is logged as number 1.
    generation++;
    last_reload = time(nullptr);
    // Sets drop duplicates and give sorted names in the log. With inet:smtp and unix:old before,
    // and inet:smtp and unix:new after, the log shows 2 services, added unix:new, removed
    // unix:old.
    std::set<std::string> before(names_before_reload.begin(), names_before_reload.end());
    std::set<std::string> after;
    for (const MASTER_SERV* serv = master_head; serv != nullptr; serv = serv->next)
        after.insert(std::string(transport_name(serv->type)) + ":" + serv->name);
    std::string added, removed;
    for (const std::string& name : after)
        if (before.count(name) == 0) added += (added.empty() ? "" : " ") + name;
    for (const std::string& name : before)
        if (after.count(name) == 0) removed += (removed.empty() ? "" : " ") + name;
    msg_notice("reload %ld: %d services; added: %s; removed: %s", generation,
               static_cast<int>(after.size()), added.empty() ? "none" : added.c_str(),
               removed.empty() ? "none" : removed.c_str());
    names_before_reload.clear();
}

long master_stats_generation() { return generation; }

std::string master_stats_json(time_t now) {
    // Must precede the first use of start_time: left at 0, it would make the uptime the whole time
    // since 1970.
    note_start();
    std::string out = "{\"master\":{";
    json_field(out, "pid", static_cast<long>(getpid()));
    json_time(out, "start_time", start_time);
    json_field(out, "uptime", static_cast<long>(now - start_time));
    json_field(out, "generation", generation);
    json_time(out, "last_reload", last_reload, false);
    out += "},\"services\":[";
    bool first = true;
    for (const ServView& view : snapshot()) {
        const MASTER_SERV* serv = view.serv;
        if (!first) out += ',';
        first = false;
        out += '{';
        json_string(out, "name");
        out += ':';
        json_string(out, serv->name);
        out += ",\"transport\":";
        json_string(out, transport_name(serv->type));
        out += ",\"endpoint\":";
        json_string(out, serv->name);
        out += ",\"command\":";
        json_string(out, command_of(serv));
        out += ',';
        json_field(out, "process_limit", serv->max_proc);
        json_field(out, "processes", serv->total_proc);
        json_field(out, "available", serv->avail_proc);
        bool throttled = (serv->flags & MASTER_SERV_THROTTLED) != 0;
        out += throttled ? "\"throttled\":true," : "\"throttled\":false,";
        // The flag decides, not the stored deadline, so throttled false always goes with a null
        // here.
        json_time(out, "throttled_until", throttled ? view.stats.throttle_until : 0);
        json_field(out, "started", view.stats.started);
        json_field(out, "reaped", view.stats.reaped);
        json_field(out, "abnormal_exits", view.stats.abnormal);
        json_field(out, "connections", view.stats.served);
        out += "\"process_list\":[";
        for (size_t n = 0; n < view.procs.size(); n++) {
            const MASTER_PROC* proc = view.procs[n];
            ProcStats ps = proc_view(proc);
            if (n > 0) out += ',';
            out += '{';
            json_field(out, "pid", proc->pid);
            out += proc->avail ? "\"state\":\"available\"," : "\"state\":\"busy\",";
            // Without the test, an unknown start of 0 would give an age of decades.
            json_field(out, "age", static_cast<long>(ps.started > 0 ? now - ps.started : 0));
            json_field(out, "connections", ps.served, false);
            out += '}';
        }
        out += "]}";
    }
    out += "]}\n";
    return out;
}

std::string master_stats_openmetrics(time_t now) {
    note_start();
    // One snapshot serves all families. OpenMetrics wants the samples of a family kept together,
    // so the loops below run over metrics outside and services inside, and the views are walked
    // many times.
    std::vector<ServView> views = snapshot();
    std::string out;
    metric_family(out, "vorn_master_start_time_seconds", "gauge", "Start time of the master.");
    metric_sample(out, "vorn_master_start_time_seconds", "", start_time);
    metric_family(out, "vorn_master_uptime_seconds", "gauge", "Seconds since the master started.");
    metric_sample(out, "vorn_master_uptime_seconds", "", now - start_time);
    metric_family(out, "vorn_master_reloads", "counter", "Configuration reloads (the generation).");
    metric_sample(out, "vorn_master_reloads_total", "", generation);
    metric_family(out, "vorn_master_last_reload_time_seconds", "gauge",
                  "Time of the last reload, 0 before the first.");
    metric_sample(out, "vorn_master_last_reload_time_seconds", "", last_reload);

    // One row per service metric, counters included. The lambdas capture nothing, so they convert
    // to plain function pointers; a new metric needs just a new row.
    struct Gauge {
        const char* name;
        const char* type;
        const char* help;
        long long (*value)(const ServView&);
    };
    static const Gauge serv_metrics[] = {
        {"vorn_service_process_limit", "gauge", "Process limit, 0 for none.",
         [](const ServView& v) -> long long { return v.serv->max_proc; }},
        {"vorn_service_processes", "gauge", "Processes running.",
         [](const ServView& v) -> long long { return v.serv->total_proc; }},
        {"vorn_service_processes_available", "gauge", "Processes available for a connection.",
         [](const ServView& v) -> long long { return v.serv->avail_proc; }},
        {"vorn_service_throttled", "gauge", "1 while no process may be started.",
         [](const ServView& v) -> long long {
             return (v.serv->flags & MASTER_SERV_THROTTLED) ? 1 : 0;
         }},
        {"vorn_service_throttled_until_seconds", "gauge", "End of the throttle, 0 when none.",
         [](const ServView& v) -> long long {
             // A deadline is reported only while the flag is set, as in the JSON, but its absence
             // is 0 here because a sample needs a number.
             return (v.serv->flags & MASTER_SERV_THROTTLED) ? v.stats.throttle_until : 0;
         }},
        {"vorn_service_processes_started", "counter", "Processes started.",
         [](const ServView& v) -> long long { return v.stats.started; }},
        {"vorn_service_processes_reaped", "counter", "Processes reaped.",
         [](const ServView& v) -> long long { return v.stats.reaped; }},
        {"vorn_service_abnormal_exits", "counter",
         "Processes that exited with a non-zero status or by a signal.",
         [](const ServView& v) -> long long { return v.stats.abnormal; }},
        {"vorn_service_connections", "counter", "Connections taken by the service's processes.",
         [](const ServView& v) -> long long { return v.stats.served; }},
    };
    for (const Gauge& metric : serv_metrics) {
        metric_family(out, metric.name, metric.type, metric.help);
        // Picks the sample name: vorn_service_connections is declared as a counter and sampled as
        // vorn_service_connections_total, while a gauge keeps its family name.
        bool counter = std::string(metric.type) == "counter";
        for (const ServView& view : views)
            metric_sample(out, std::string(metric.name) + (counter ? "_total" : ""),
                          serv_labels(view.serv), metric.value(view));
    }

    // The process families add the pid to the service labels, which keeps apart the samples of
    // processes in one service.
    metric_family(out, "vorn_process_busy", "gauge", "1 while the process serves a connection.");
    for (const ServView& view : views)
        for (const MASTER_PROC* proc : view.procs)
            metric_sample(out, "vorn_process_busy",
                          serv_labels(view.serv) + ",pid=\"" + std::to_string(proc->pid) + "\"",
                          proc->avail ? 0 : 1);
    metric_family(out, "vorn_process_start_time_seconds", "gauge", "Start time of the process.");
    for (const ServView& view : views)
        for (const MASTER_PROC* proc : view.procs)
            metric_sample(out, "vorn_process_start_time_seconds",
                          serv_labels(view.serv) + ",pid=\"" + std::to_string(proc->pid) + "\"",
                          proc_view(proc).started);
    metric_family(out, "vorn_process_connections", "counter", "Connections taken by the process.");
    for (const ServView& view : views)
        for (const MASTER_PROC* proc : view.procs)
            metric_sample(out, "vorn_process_connections_total",
                          serv_labels(view.serv) + ",pid=\"" + std::to_string(proc->pid) + "\"",
                          proc_view(proc).served);
    // OpenMetrics requires this final line; a reader takes output without it as cut short.
    out += "# EOF\n";
    return out;
}

std::string master_stats_text(time_t now) {
    note_start();
    char line[512];
    std::string out;
    snprintf(line, sizeof(line), "master pid %ld, up %lds, generation %ld",
             static_cast<long>(getpid()), static_cast<long>(now - start_time), generation);
    out += line;
    // Before the first reload the clause is left out, since an age counted from 0 would mean
    // nothing.
    if (last_reload > 0) {
        snprintf(line, sizeof(line), ", last reload %lds ago",
                 static_cast<long>(now - last_reload));
        out += line;
    }
    out += "\n";
    // The widths match those of the row format below and must change together with them. They pad
    // but do not cut, so a service name longer than 24 characters shifts the rest of its row.
    snprintf(line, sizeof(line), "%-24s %-5s %-12s %5s %5s %5s %-14s %7s %6s %8s %8s\n", "SERVICE",
             "TYPE", "COMMAND", "PROCS", "LIMIT", "AVAIL", "STATE", "STARTED", "REAPED", "ABNORMAL",
             "CONNS");
    out += line;
    for (const ServView& view : snapshot()) {
        const MASTER_SERV* serv = view.serv;
        char state[32];
        // The flag can still be set when the deadline has passed, so the remainder is held at 0: a
        // deadline of 130 shows 30s at time 100 and 0s at time 140.
        if (serv->flags & MASTER_SERV_THROTTLED)
            snprintf(state, sizeof(state), "throttled %lds",
                     static_cast<long>(
                         view.stats.throttle_until > now ? view.stats.throttle_until - now : 0));
        else
            snprintf(state, sizeof(state), "%s", "running");
        // Text rather than a number, because a limit of 0 means none and is shown as a dash.
        char limit[16];
        if (serv->max_proc > 0)
            snprintf(limit, sizeof(limit), "%d", serv->max_proc);
        else
            snprintf(limit, sizeof(limit), "%s", "-");
        snprintf(line, sizeof(line), "%-24s %-5s %-12s %5d %5s %5d %-14s %7ld %6ld %8ld %8ld\n",
                 serv->name, transport_name(serv->type), command_of(serv), serv->total_proc, limit,
                 serv->avail_proc, state, view.stats.started, view.stats.reaped,
                 view.stats.abnormal, view.stats.served);
        out += line;
        for (const MASTER_PROC* proc : view.procs) {
            ProcStats ps = proc_view(proc);
            snprintf(line, sizeof(line), "    pid %-8d %-9s age %6lds %8ld connections\n",
                     proc->pid, proc->avail ? "available" : "busy",
                     static_cast<long>(ps.started > 0 ? now - ps.started : 0), ps.served);
            out += line;
        }
    }
    return out;
}

// Setting start_time to 0 makes the next note_start take the current time again.
void master_stats_reset_for_testing() {
    serv_stats().clear();
    proc_stats().clear();
    start_time = 0;
    generation = 0;
    last_reload = 0;
    names_before_reload.clear();
}

}  // namespace vorn
