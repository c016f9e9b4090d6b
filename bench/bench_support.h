// Shared pieces of the benchmarks that compare one of our servers with a
// baseline server: a scratch installation of the demo configuration run by
// the real master, CPU pinning of whole process groups (what taskset does),
// CPU time from /proc, baseline server pools, and interleaved rounds
// (ours, baseline, baseline, ours, ...) reported as median and range of
// ours / baseline with CPU time per operation of both sides.
// Header-only; used by bench_xps, bench_master and the other server benches.
#ifndef VORN_BENCH_BENCH_SUPPORT_H
#define VORN_BENCH_BENCH_SUPPORT_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/loopback.h"

namespace vorn_bench {

// ---- I/O ------------------------------------------------------------------

inline bool read_exact(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

inline bool write_all(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

inline bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

// Reads until the text holds a line end; false on end of input or after 10 s.
inline bool read_line(int fd, std::string& line) {
    line.clear();
    char buf[256];
    while (line.find('\n') == std::string::npos) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10000) != 1) return false;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return false;
        line.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// A loopback connection with TCP_NODELAY, as the client library makes; -1
// on failure.
inline int connect_nodelay(int port) {
    int fd = vorn_test::connect_tcp(port);
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// A listening loopback socket on an unused port; -1 on failure.
inline int listen_loopback(int* port, int backlog = 128) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) < 0 ||
        listen(fd, backlog) < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(sin.sin_port);
    return fd;
}

// ---- CPU placement and CPU time --------------------------------------------

// The CPUs this process could use at its first call (later pinning does not
// narrow it), or those listed in VORN_BENCH_CPUS ("2,5,7"), in order.
inline std::vector<int> usable_cpus() {
    static std::vector<int> cpus;
    if (!cpus.empty()) return cpus;
    if (const char* env = getenv("VORN_BENCH_CPUS")) {
        std::stringstream in(env);
        std::string item;
        while (std::getline(in, item, ','))
            if (!item.empty()) cpus.push_back(atoi(item.c_str()));
        return cpus;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

inline bool pin_task(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(tid, sizeof(set), &set) == 0;
}

// The numeric entries of a /proc directory.
inline std::vector<pid_t> proc_numbers(const std::string& dir) {
    std::vector<pid_t> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(atoi(e->d_name));
        closedir(d);
    }
    return out;
}

// The whole of a small /proc file, empty when the process is gone. Plain
// reads: a process that ends while it is read must not throw.
inline std::string proc_file(pid_t pid, const char* name) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Fields of /proc/<pid>/stat after the command name: [0] is the state
// (field 3), so field n of proc(5) is at [n - 3].
inline std::vector<std::string> stat_fields(pid_t pid) {
    std::string text = proc_file(pid, "stat");
    std::vector<std::string> out;
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return out;
    std::stringstream rest(text.substr(paren + 1));
    std::string f;
    while (rest >> f) out.push_back(f);
    return out;
}

// The processes of a process group (the group leader first when alive).
inline std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> out;
    for (pid_t pid : proc_numbers("/proc")) {
        std::vector<std::string> f = stat_fields(pid);
        if (f.size() > 2 && atoi(f[2].c_str()) == pgid) out.push_back(pid);
    }
    std::stable_partition(out.begin(), out.end(), [pgid](pid_t p) { return p == pgid; });
    return out;
}

inline bool task_on(pid_t tid, const std::vector<int>& cpus) {
    cpu_set_t want, have;
    CPU_ZERO(&want);
    for (int c : cpus) CPU_SET(c, &want);
    return sched_getaffinity(tid, sizeof(have), &have) == 0 && CPU_EQUAL(&want, &have);
}

// Pins every thread of every process in the group; new children inherit it.
// A member may fork while the group is walked, and a child forked before its
// parent was pinned keeps the old set (a pool's worker then ran on the
// client's CPU): walk again until a whole walk finds every thread already
// on the set. False (with a warning) when it never settles.
inline bool pin_group(pid_t pgid, const std::vector<int>& cpus) {
    for (int walk = 0; walk < 50; ++walk) {
        bool settled = true;
        for (pid_t pid : group_members(pgid))
            for (pid_t tid : proc_numbers("/proc/" + std::to_string(pid) + "/task"))
                if (!task_on(tid, cpus)) {
                    settled = false;
                    pin_task(tid, cpus);
                }
        if (settled) return true;
    }
    fprintf(stderr, "process group %d: not every thread could be pinned\n",
            static_cast<int>(pgid));
    return false;
}

// Pins the calling thread; threads it starts afterwards inherit it.
inline void pin_self(const std::vector<int>& cpus) { pin_task(0, cpus); }

struct Cpu {
    double user = 0, sys = 0;  // seconds
    Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

// CPU time of a process group: its live members plus what the leader has
// reaped. A member that exits and is reaped by the leader between two
// readings moves from the first sum to the second, so differences stay
// right as long as only the leader reaps (true of the master and of the
// baseline pools here).
inline Cpu group_cpu(pid_t pgid) {
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    Cpu c;
    for (pid_t pid : group_members(pgid)) {
        std::vector<std::string> f = stat_fields(pid);
        if (f.size() < 15) continue;
        c.user += atof(f[11].c_str()) / tick;  // utime
        c.sys += atof(f[12].c_str()) / tick;   // stime
        if (pid == pgid) {
            c.user += atof(f[13].c_str()) / tick;  // cutime
            c.sys += atof(f[14].c_str()) / tick;   // cstime
        }
    }
    return c;
}

// CPU time of this process (every thread; reaped children excluded).
inline Cpu self_cpu() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return {ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
            ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6};
}

// Resident memory of a process in kB (VmRSS), 0 when it is gone.
inline long rss_kb(pid_t pid) {
    std::string text = proc_file(pid, "status");
    size_t at = text.find("VmRSS:");
    return at == std::string::npos ? 0 : atol(text.c_str() + at + 6);
}

// The command name of a process ("comm"), empty when it is gone.
inline std::string proc_comm(pid_t pid) {
    std::string name = proc_file(pid, "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Two placements of a server side and a client side of `width` CPUs each:
// both on the same CPUs, and on disjoint CPUs.
struct Placement {
    std::string name;
    std::vector<int> server, client;
};

inline std::vector<Placement> placements(int width) {
    std::vector<int> cpus = usable_cpus();
    std::vector<Placement> out;
    if (static_cast<int>(cpus.size()) < width) width = static_cast<int>(cpus.size());
    if (width < 1) return out;
    std::vector<int> a(cpus.begin(), cpus.begin() + width);
    out.push_back({width == 1 ? "same core" : "same cores", a, a});
    if (static_cast<int>(cpus.size()) >= 2 * width)
        out.push_back({width == 1 ? "different cores" : "disjoint cores", a,
                       std::vector<int>(cpus.begin() + width, cpus.begin() + 2 * width)});
    return out;
}

inline std::string cpu_list(const std::vector<int>& cpus) {
    std::string s;
    for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// ---- running rounds ----------------------------------------------------

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One round of one side: operations done, wall time, CPU of the server
// group and of this (client) process.
struct Sample {
    double ops = 0, wall = 0;
    Cpu server, client;
    bool failed = false;
    double rate() const { return wall > 0 ? ops / wall : 0; }
};

// Runs `op` in `threads` client threads for `seconds`, measuring the
// server group `server_pgid` (none when it is 0). `op` gets the thread's index and returns false
// on failure, which ends the round as failed.
inline Sample run_round(pid_t server_pgid, int threads, double seconds,
                        const std::function<bool(int)>& op) {
    std::atomic<long> ops{0};
    std::atomic<bool> failed{false};
    Sample s;
    // No server group (an in-process comparison): only this process counts.
    auto server_cpu = [server_pgid] { return server_pgid > 0 ? group_cpu(server_pgid) : Cpu(); };
    const Cpu server0 = server_cpu(), client0 = self_cpu();
    const double t0 = now(), end = t0 + seconds;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            long n = 0;
            while (!failed.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 16; ++i, ++n)
                    if (!op(t)) {
                        failed = true;
                        break;
                    }
                if (now() >= end) break;
            }
            ops += n;
        });
    for (std::thread& th : pool) th.join();
    s.wall = now() - t0;
    // The /proc scan behind server_cpu is the benchmark's own work: read this
    // process's CPU time before it, as at the start.
    const Cpu client1 = self_cpu();
    s.server = server_cpu() - server0;
    s.client = client1 - client0;
    s.ops = static_cast<double>(ops.load());
    s.failed = failed;
    return s;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of the two sides of one comparison, run interleaved.
struct Comparison {
    std::string name, placement, target;
    std::vector<Sample> ours, base;
};

// Runs `rounds` rounds of each side in the order ours, base, base, ours,
// ours, base, ... so that neither side always goes first after a change of
// load on the machine. A failed round ends the comparison early.
inline Comparison interleave(const std::string& name, const std::string& placement,
                             const std::string& target, int rounds,
                             const std::function<Sample()>& ours,
                             const std::function<Sample()>& base) {
    Comparison c{name, placement, target, {}, {}};
    for (int r = 0; r < rounds; ++r) {
        Sample a, b;
        if (r % 2 == 0) {
            a = ours();
            b = base();
        } else {
            b = base();
            a = ours();
        }
        if (a.failed || b.failed) {
            fprintf(stderr, "%s (%s): round %d failed (%s)\n", name.c_str(), placement.c_str(), r,
                    a.failed ? "ours" : "baseline");
            break;
        }
        c.ours.push_back(a);
        c.base.push_back(b);
    }
    return c;
}

// Prints one line per comparison: the rates, ours / baseline (median and
// range over the rounds, each round's pair giving one ratio) and the CPU
// time per operation in microseconds, user + system, server and client
// side, of both.
inline void print_header() {
    printf("%-34s %-15s %10s %10s %6s %13s  %-23s %-23s %s\n", "comparison", "placement", "ours/s",
           "base/s", "ratio", "range", "ours cpu us/op srv;cli", "base cpu us/op srv;cli",
           "target");
}

inline void print_comparison(const Comparison& c) {
    if (c.ours.empty()) {
        printf("%-34s %-15s no complete round\n", c.name.c_str(), c.placement.c_str());
        return;
    }
    std::vector<double> ratio, ro, rb, ou, os, oc, ocs, bu, bs, bc, bcs;
    for (size_t i = 0; i < c.ours.size(); ++i) {
        const Sample& a = c.ours[i];
        const Sample& b = c.base[i];
        ratio.push_back(b.rate() > 0 ? a.rate() / b.rate() : 0);
        ro.push_back(a.rate());
        rb.push_back(b.rate());
        auto per = [](double t, double ops) { return ops > 0 ? t / ops * 1e6 : 0; };
        ou.push_back(per(a.server.user, a.ops));
        os.push_back(per(a.server.sys, a.ops));
        oc.push_back(per(a.client.user, a.ops));
        ocs.push_back(per(a.client.sys, a.ops));
        bu.push_back(per(b.server.user, b.ops));
        bs.push_back(per(b.server.sys, b.ops));
        bc.push_back(per(b.client.user, b.ops));
        bcs.push_back(per(b.client.sys, b.ops));
    }
    char range[32], ocpu[48], bcpu[48];
    snprintf(range, sizeof(range), "%.2f-%.2f", *std::min_element(ratio.begin(), ratio.end()),
             *std::max_element(ratio.begin(), ratio.end()));
    snprintf(ocpu, sizeof(ocpu), "%.1f+%.1f;%.1f+%.1f", median(ou), median(os), median(oc),
             median(ocs));
    snprintf(bcpu, sizeof(bcpu), "%.1f+%.1f;%.1f+%.1f", median(bu), median(bs), median(bc),
             median(bcs));
    printf("%-34s %-15s %10.0f %10.0f %6.2f %13s  %-23s %-23s %s\n", c.name.c_str(),
           c.placement.c_str(), median(ro), median(rb), median(ratio), range, ocpu, bcpu,
           c.target.c_str());
    fflush(stdout);
}

inline int rounds_from_env(int fallback) {
    const char* env = getenv("VORN_BENCH_ROUNDS");
    int n = env ? atoi(env) : fallback;
    return n < 5 ? 5 : n;
}

inline double seconds_from_env(double fallback) {
    const char* env = getenv("VORN_BENCH_SECONDS");
    double s = env ? atof(env) : fallback;
    return s > 0 ? s : fallback;
}

// ---- clean-up on signals -------------------------------------------------

// Process groups this benchmark started: a benchmark stopped by a signal
// (a timeout, Ctrl-C, an abort) ends them instead of leaving servers behind.
inline std::atomic<pid_t>* started_groups() {
    static std::atomic<pid_t> groups[16];
    return groups;
}

inline void stop_started_groups(int sig) {
    for (int i = 0; i < 16; ++i) {
        pid_t g = started_groups()[i].load();
        if (g > 0) kill(-g, SIGKILL);
    }
    _exit(128 + sig);
}

// Remembers a group for the signal clean-up (and installs it once).
inline void track_group(pid_t pgid) {
    static bool installed = false;
    if (!installed) {
        installed = true;
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGABRT}) signal(sig, stop_started_groups);
    }
    for (int i = 0; i < 16; ++i) {
        pid_t expected = 0;
        if (started_groups()[i].compare_exchange_strong(expected, pgid)) return;
    }
}

inline void untrack_group(pid_t pgid) {
    for (int i = 0; i < 16; ++i) {
        pid_t expected = pgid;
        started_groups()[i].compare_exchange_strong(expected, 0);
    }
}

// ---- baseline servers ---------------------------------------------------

// A pool of `procs` processes in a process group of their own (a leader
// that only waits, so that group_cpu counts every worker), each accepting on
// the listening socket and calling serve(fd) per connection.
struct Pool {
    pid_t leader = -1;

    // Returns once every worker runs, so that the group is whole when it is
    // pinned next (a worker forked later would miss the pinning).
    bool start(int lfd, int procs, const std::function<void(int)>& serve) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) < 0) return false;
        leader = fork();
        if (leader < 0) {
            close(ready[0]);
            close(ready[1]);
            return false;
        }
        if (leader == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            for (int i = 0; i < procs; ++i) {
                if (fork() == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    const bool told = write(ready[1], "r", 1) == 1;
                    close(ready[1]);
                    if (!told) _exit(1);
                    for (;;) {
                        int fd = accept(lfd, nullptr, nullptr);
                        if (fd < 0) continue;
                        int one = 1;
                        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        serve(fd);
                        close(fd);
                    }
                }
            }
            close(ready[1]);
            while (wait(nullptr) > 0) {
            }
            _exit(0);
        }
        setpgid(leader, leader);
        track_group(leader);
        close(ready[1]);
        char c;
        int running = 0;
        while (running < procs && read(ready[0], &c, 1) == 1) ++running;
        close(ready[0]);
        return running == procs;
    }
    void stop() {
        if (leader > 0) {
            kill(-leader, SIGKILL);
            waitpid(leader, nullptr, 0);
            untrack_group(leader);
            leader = -1;
        }
    }
    ~Pool() { stop(); }
};

// A server that forks and executes `argv` for every connection, the
// connection on descriptor 0 and 1; the leader reaps its children, so that
// group_cpu counts them.
struct ForkExecServer {
    pid_t leader = -1;

    bool start(int lfd, const std::vector<std::string>& argv) {
        leader = fork();
        if (leader < 0) return false;
        if (leader == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (;;) {
                int fd = accept(lfd, nullptr, nullptr);
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
                if (fd < 0) continue;
                pid_t child = fork();
                if (child == 0) {
                    dup2(fd, 0);
                    dup2(fd, 1);
                    if (fd > 1) close(fd);
                    close(lfd);
                    execv(args[0], args.data());
                    _exit(127);
                }
                close(fd);
            }
        }
        setpgid(leader, leader);
        track_group(leader);
        return true;
    }
    void stop() {
        if (leader > 0) {
            kill(-leader, SIGKILL);
            waitpid(leader, nullptr, 0);
            untrack_group(leader);
            leader = -1;
        }
    }
    ~ForkExecServer() { stop(); }
};

// ---- the installation ----------------------------------------------------

// A scratch copy of the demo configuration (examples/ of the source tree)
// with this build's programs, its own directories, the demo's tables built
// with vornmap, and a master.conf of the benchmark's services; the master
// runs in a process group of its own. Needs root (the master switches to
// the mail owner).
struct Installation {
    std::string dir;
    pid_t master = -1;

    // `services` is the whole master.conf; `main_extra` is appended to the
    // demo's main.conf (a later line wins). False when anything failed.
    bool start(const std::string& services, const std::string& main_extra = "") {
        char tmpl[] = "/tmp/vorn_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        const std::string examples = VORN_SOURCE_DIR "/examples";
        if (system(("cp -R '" + examples + "'/. '" + dir + "'/").c_str()) != 0) return false;
        edit(dir + "/main.conf", {{"daemon_directory = ", "daemon_directory = " VORN_BIN_DIR},
                                  {"process_id_directory = ", "process_id_directory = " + dir},
                                  {"queue_directory = ", "queue_directory = " + dir}});
        edit(dir + "/vornlog.properties",
             {{"log4j.appender.file.File=", "log4j.appender.file.File=" + dir + "/vorn.log"}});
        std::ofstream(dir + "/main.conf", std::ios::app) << main_extra;
        std::ofstream(dir + "/master.conf") << services;
        for (const char* table : {"xps_access", "xps_demo"})
            if (system(("'" VORN_BIN_DIR "/vornmap' 'hash:" + dir + "/" + table + "'").c_str()) !=
                0)
                return false;
        // The configuration reader waits for freshly written files to settle.
        struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
        for (const char* f : {"main.conf", "master.conf", "vornlog.properties"})
            utimes((dir + "/" + f).c_str(), times);
        master = fork();
        if (master < 0) return false;
        if (master == 0) {
            setpgid(0, 0);
            if (chdir(dir.c_str()) < 0) _exit(127);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            execl(VORN_BIN_DIR "/master", "master", "-c", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(master, master);
        track_group(master);
        return true;
    }

    // Waits up to 10 s until a connection to the port gets a first byte
    // back after `hello` (empty: until it connects).
    bool wait_ready(int port, const std::string& hello = "") {
        for (int i = 0; i < 200; ++i) {
            int fd = connect_nodelay(port);
            if (fd >= 0) {
                char c;
                bool ok = hello.empty() || (write_all(fd, hello) && read(fd, &c, 1) == 1);
                close(fd);
                if (ok) return true;
            }
            usleep(50000);
        }
        return false;
    }

    void stop() {
        if (master > 0) {
            kill(master, SIGTERM);
            for (int i = 0; i < 100 && waitpid(master, nullptr, WNOHANG) == 0; ++i) usleep(50000);
            kill(-master, SIGKILL);
            waitpid(master, nullptr, 0);
            untrack_group(master);
            master = -1;
        }
        if (!dir.empty() && !getenv("VORN_BENCH_KEEP")) {
            if (system(("rm -rf '" + dir + "'").c_str()) != 0)
                fprintf(stderr, "cannot remove %s\n", dir.c_str());
            dir.clear();
        }
    }
    ~Installation() { stop(); }

  private:
    // Replaces every line that starts with a key by the key's new line.
    static void edit(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& lines) {
        std::ifstream in(path);
        std::string text, line;
        while (std::getline(in, line)) {
            for (const auto& kv : lines)
                if (line.compare(0, kv.first.size(), kv.first) == 0) line = kv.second;
            text += line + "\n";
        }
        in.close();
        std::ofstream(path) << text;
    }
};

}  // namespace vorn_bench

#endif
