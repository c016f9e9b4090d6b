// XPS round trips against a raw TCP ping-pong of the same byte counts, in
// the demo configuration (its client and command restrictions on), xpsd
// started by the real master:
//   XVER, LOOKUP:   one connection, sequential round trips through the
//                   client library (XPSService) against one raw process
//                   that reads the request's bytes and writes the reply's;
//   LOOKUP x64:     64 connections side by side against 64 xpsd
//                   processes, and against a pool of 64 raw processes.
// Interleaved rounds in two placements (same cores, different cores), both
// sides pinned alike; each line gives ours / baseline (median, range) and
// the CPU time per round trip of the servers and of this client process.
// Then the resident memory of one xpsd over 10^5 connections.
// `bench_xps footprint` instead counts the pages one xpsd touches per
// request (bench/footprint.h): per mapping, for XVER and LOOKUP.
// Environment: VORN_BENCH_ROUNDS (>= 5), VORN_BENCH_SECONDS per round,
// VORN_BENCH_CPUS (the CPUs to place on), VORN_BENCH_KEEP (keep the
// scratch directory). Needs root and the programs in VORN_BIN_DIR.
#include <pthread.h>

#include <memory>

#include "bench/bench_support.h"
#include "bench/footprint.h"
#include "util/msg.h"
#include "xps/xps_client.h"

using namespace vorn;
using namespace vorn_bench;

namespace {

const int kWide = 64;

// A command of fixed messages; built-in commands go out as four letters.
class Command : public XPSServiceCommand {
  public:
    Command(const char* name, std::vector<std::string> msgs, bool builtin)
        : XPSServiceCommand(name), messages(std::move(msgs)), bare(builtin) {}
    int buildRequest(XPSResponse& request) override {
        if (bare) {
            request.leadText.clear();
            request.sendBuffer(command.c_str(), command.length());
            request.committed = 1;
            return 0;
        }
        for (const std::string& m : messages)
            request.addMessage(VornString_Base(m.data(), static_cast<int32_t>(m.size())));
        return 0;
    }
    int processReply(XPSRequest& reply) override {
        return result == 0 && reply.messageCount() >= 1 ? 0 : -1;
    }
    std::vector<std::string> messages;
    bool bare;
};

// One connected client: the library requires a mutex per service.
struct Client {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    XPSService service{&mutex};
    explicit Client(int port) { service.connect("127.0.0.1", port, 10); }
};

// Reads what arrives until the peer has been quiet for 300 ms.
std::string read_quiet(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, out.empty() ? 5000 : 300) != 1) break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The bytes of one exchange of `cmd` as the client library sends them and
// as xpsd answers them: the library talks to a recording relay in front of
// xpsd. False when the exchange did not succeed.
bool capture(int xpsd_port, Command& cmd, std::string* request, std::string* reply) {
    int port = 0;
    int lfd = listen_loopback(&port);
    if (lfd < 0) return false;
    std::thread relay([&] {
        int c = accept(lfd, nullptr, nullptr);
        int s = connect_nodelay(xpsd_port);
        if (c >= 0 && s >= 0) {
            // The connector's own XVER first, then the command.
            std::string hello = read_quiet(c);
            write_all(s, hello);
            write_all(c, read_quiet(s));
            *request = read_quiet(c);
            write_all(s, *request);
            *reply = read_quiet(s);
            write_all(c, *reply);
            read_quiet(c);  // the QUIT at close
        }
        if (c >= 0) close(c);
        if (s >= 0) close(s);
    });
    bool ok;
    {
        Client client(port);
        ok = client.service.connected && client.service.submit(cmd) == 0;
    }
    relay.join();
    close(lfd);
    return ok && !request->empty() && !reply->empty();
}

// The raw side: reads the request's byte count, writes the reply.
std::function<void(int)> pingpong(const std::string& request, const std::string& reply) {
    return [request, reply](int fd) {
        std::string in(request.size(), 0);
        while (read_exact(fd, &in[0], in.size()) && write_all(fd, reply)) {
        }
    };
}

bool raw_exchange(int fd, const std::string& request, std::string& in) {
    return write_all(fd, request) && read_exact(fd, &in[0], in.size());
}

// Sequential round trips of `cmd` on one connection against the raw pool.
Comparison compare_sequential(const std::string& name, const Placement& pl, pid_t master,
                              int xpsd_port, Command& cmd, const std::string& request,
                              const std::string& reply, int rounds, double seconds) {
    int port = 0;
    int lfd = listen_loopback(&port);
    Pool pool;
    pool.start(lfd, 1, pingpong(request, reply));
    close(lfd);
    pin_group(master, pl.server);
    pin_group(pool.leader, pl.server);
    pin_self(pl.client);
    Client client(xpsd_port);
    int raw = connect_nodelay(port);
    std::string in(reply.size(), 0);
    Comparison c = interleave(
        name, pl.name, "ratio >= 0.9, xpsd user <= 2 us", rounds,
        [&] {
            return run_round(master, 1, seconds, [&](int) {
                return client.service.connected && client.service.submit(cmd) == 0;
            });
        },
        [&] {
            return run_round(pool.leader, 1, seconds,
                             [&](int) { return raw_exchange(raw, request, in); });
        });
    close(raw);
    return c;
}

// kWide connections side by side, one thread each.
Comparison compare_wide(const Placement& pl, pid_t master, int xpsd_port,
                        const std::vector<std::string>& msgs, const std::string& request,
                        const std::string& reply, int rounds, double seconds) {
    int port = 0;
    int lfd = listen_loopback(&port, kWide * 2);
    Pool pool;
    pool.start(lfd, kWide, pingpong(request, reply));
    close(lfd);
    pin_group(master, pl.server);
    pin_group(pool.leader, pl.server);
    pin_self(pl.client);
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Command>> cmds;
    std::vector<int> raws;
    std::vector<std::string> ins(kWide, std::string(reply.size(), 0));
    for (int i = 0; i < kWide; ++i) {
        clients.emplace_back(new Client(xpsd_port));
        cmds.emplace_back(new Command("LOOKUP", msgs, false));
        raws.push_back(connect_nodelay(port));
    }
    // The master starts the services one by one: the rounds begin when
    // every connection has been answered.
    for (int i = 0; i < kWide; ++i) clients[i]->service.submit(*cmds[i]);
    Comparison c = interleave(
        "LOOKUP x64 connections", pl.name, "ratio >= 0.7", rounds,
        [&] {
            return run_round(master, kWide, seconds, [&](int t) {
                return clients[t]->service.connected && clients[t]->service.submit(*cmds[t]) == 0;
            });
        },
        [&] {
            return run_round(pool.leader, kWide, seconds,
                             [&](int t) { return raw_exchange(raws[t], request, ins[t]); });
        });
    for (int fd : raws) close(fd);
    return c;
}

// The one xpsd of the installation, -1 when there is none.
pid_t find_xpsd(pid_t master) {
    for (pid_t pid : group_members(master))
        if (proc_comm(pid) == "xpsd") return pid;
    return -1;
}

// Resident memory of the one-process xpsd service, sampled every 10^4
// connections (connect, XVER, QUIT) over 10^5 of them.
void memory_over_connections(pid_t master, int port) {
    printf("\nxpsd resident memory over 10^5 connections (connect, XVER, QUIT):\n");
    const std::string quit = "QUIT";
    char buf[256];
    for (int block = 0; block <= 10; ++block) {
        pid_t pid = find_xpsd(master);
        printf("  %6d connections: xpsd pid %d, VmRSS %ld kB\n", block * 10000,
               static_cast<int>(pid), pid > 0 ? rss_kb(pid) : 0L);
        fflush(stdout);
        if (block == 10) break;
        for (int i = 0; i < 10000; ++i) {
            int fd = connect_nodelay(port);
            bool ok = fd >= 0 && write_all(fd, "XVER", 4) && read(fd, buf, sizeof(buf)) > 0 &&
                      write_all(fd, quit) && read(fd, buf, 3) > 0;
            if (fd >= 0) close(fd);
            if (!ok) {
                printf("  connection %d failed\n", block * 10000 + i);
                return;
            }
        }
    }
}

// The pages the one xpsd touches while it serves `n` requests of each
// command on an idle connection (after warm-up), per mapping; the median of
// `reps` measurements. With n = 0 the connection just stays idle as long.
void footprint(pid_t master, int port, Command& xver, Command& lookup, int reps) {
    pid_t pid = find_xpsd(master);
    if (pid < 0) {
        printf("footprint: no xpsd\n");
        return;
    }
    Client client(port);
    struct Case {
        const char* name;
        Command* cmd;
        int n;
    };
    const Case cases[] = {{"idle", &xver, 0},     {"XVER", &xver, 1},       {"LOOKUP", &lookup, 1},
                          {"XVER x100", &xver, 100}, {"LOOKUP x100", &lookup, 100}};
    std::vector<Touches> medians;
    for (const Case& c : cases) {
        for (int i = 0; i < 200; ++i)
            if (!client.service.connected || client.service.submit(*c.cmd) != 0) {
                printf("footprint: %s failed\n", c.name);
                return;
            }
        std::vector<Touches> runs;
        for (int r = 0; r < reps; ++r) {
            usleep(20000);
            if (!clear_refs(pid)) {
                printf("footprint: cannot clear the referenced bits of %d\n", static_cast<int>(pid));
                return;
            }
            for (int i = 0; i < c.n; ++i) client.service.submit(*c.cmd);
            if (c.n == 0) usleep(1000);
            runs.push_back(touches(read_smaps(pid)));
        }
        medians.push_back(median_touches(runs));
    }
    printf("xpsd pid %d: pages (%ld kB) referenced while serving, median of %d; "
           "private = data, relro, anon (one copy per process)\n",
           static_cast<int>(pid), page_kb(), reps);
    printf("%-28s %-6s", "mapping", "kind");
    for (const Case& c : cases) printf(" %11s", c.name);
    printf("\n");
    Touches keys;
    for (const Touches& t : medians)
        for (const auto& kv : t) keys[kv.first] = 0;
    for (const auto& kv : keys) {
        bool any = false;
        for (const Touches& t : medians) any = any || (t.count(kv.first) && t.at(kv.first) > 0);
        if (!any) continue;
        printf("%-28.28s %-6s", kv.first.first.c_str(), kv.first.second.c_str());
        for (const Touches& t : medians)
            printf(" %11ld", t.count(kv.first) ? t.at(kv.first) / page_kb() : 0L);
        printf("\n");
    }
    printf("%-35s", "total pages");
    for (const Touches& t : medians) printf(" %11ld", page_totals(t).all);
    printf("\n%-35s", "  of which private");
    for (const Touches& t : medians) printf(" %11ld", page_totals(t).priv);
    printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    initNolog();
    if (geteuid() != 0) {
        fprintf(stderr, "bench_xps: needs root (the master switches to the mail owner); skipped\n");
        return 0;
    }
    const int rounds = rounds_from_env(7);
    const double seconds = seconds_from_env(1.0);
    const int port1 = vorn_test::free_port(), port64 = vorn_test::free_port();
    Installation inst;
    const std::string services =
        "127.0.0.1:" + std::to_string(port1) +
        " inet n - n - 1 xpsd -n xpsd\n127.0.0.1:" + std::to_string(port64) + " inet n - n - " +
        std::to_string(kWide) + " xpsd -n xpsd\n";
    if (!inst.start(services) || !inst.wait_ready(port1, "XVER") ||
        !inst.wait_ready(port64, "XVER")) {
        fprintf(stderr, "bench_xps: the master did not come up (see %s/vorn.log)\n",
                inst.dir.c_str());
        return 1;
    }
    Command xver("XVER", {}, true);
    const std::vector<std::string> lookup_msgs = {"hash:xps_demo", "alpha"};
    Command lookup("LOOKUP", lookup_msgs, false);
    std::string xver_req, xver_rep, lookup_req, lookup_rep;
    if (!capture(port1, xver, &xver_req, &xver_rep) ||
        !capture(port1, lookup, &lookup_req, &lookup_rep)) {
        fprintf(stderr, "bench_xps: XVER or LOOKUP through the client library failed\n");
        return 1;
    }
    if (argc > 1 && strcmp(argv[1], "footprint") == 0) {
        footprint(inst.master, port1, xver, lookup, rounds);
        // The request bytes, to replay through `xpsd -S` (under callgrind,
        // say) with MAIL_CONFIG naming the kept directory.
        std::ofstream(inst.dir + "/xver.request") << xver_req;
        std::ofstream(inst.dir + "/lookup.request") << lookup_req;
        printf("requests: %s/xver.request, %s/lookup.request\n", inst.dir.c_str(),
               inst.dir.c_str());
        inst.stop();
        return 0;
    }
    printf("bytes per round trip: XVER %zu out, %zu back; LOOKUP %zu out, %zu back\n",
           xver_req.size(), xver_rep.size(), lookup_req.size(), lookup_rep.size());
    printf(
        "%d interleaved rounds of %.1f s per side; cpu: user+sys us per round trip, server "
        "group;client process\n",
        rounds, seconds);
    print_header();
    for (const Placement& pl : placements(1)) {
        printf("# %s: servers on cpu %s, client on cpu %s\n", pl.name.c_str(),
               cpu_list(pl.server).c_str(), cpu_list(pl.client).c_str());
        print_comparison(compare_sequential("XVER sequential", pl, inst.master, port1, xver,
                                            xver_req, xver_rep, rounds, seconds));
        print_comparison(compare_sequential("LOOKUP hash sequential", pl, inst.master, port1,
                                            lookup, lookup_req, lookup_rep, rounds, seconds));
    }
    for (const Placement& pl : placements(2)) {
        printf("# %s: servers on cpus %s, clients on cpus %s\n", pl.name.c_str(),
               cpu_list(pl.server).c_str(), cpu_list(pl.client).c_str());
        print_comparison(compare_wide(pl, inst.master, port64, lookup_msgs, lookup_req, lookup_rep,
                                      rounds, seconds));
    }
    inst.stop();
    // Memory: an installation of the one-process service alone.
    Installation mem;
    const int port = vorn_test::free_port();
    if (!mem.start("127.0.0.1:" + std::to_string(port) + " inet n - n - 1 xpsd -n xpsd\n",
                   "max_use = 1000000\n") ||
        !mem.wait_ready(port, "XVER")) {
        fprintf(stderr, "bench_xps: the second master did not come up\n");
        return 1;
    }
    memory_over_connections(mem.master, port);
    mem.stop();
    return 0;
}
