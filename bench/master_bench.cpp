// Connections per second through the master: N client threads, each
// connecting, reading the greeting, one echo round trip, QUIT and close,
// against echod started on demand by the real master in the demo
// configuration (process limit N = 1, 4, 16), and against
//   - a minimal pre-forked accept server of N processes with the same
//     exchange (target: ours / baseline >= 0.7), and
//   - a fork+exec-per-connection server (N = 4 clients) that runs this
//     program per connection (it links the same libraries as a service;
//     target >= 5).
// Interleaved rounds in two placements (the servers and the clients on the
// same CPUs, and on disjoint ones), both sides pinned alike; each line gives
// ours / baseline (median, range) and the CPU time per connection of the
// server side (the whole process group) and of this client process.
// Environment: VORN_BENCH_ROUNDS (>= 5), VORN_BENCH_SECONDS per round,
// VORN_BENCH_CPUS, VORN_BENCH_KEEP. Needs root and the built programs.
#include <map>

#include "bench/bench_support.h"

using namespace vorn_bench;

namespace {

const int kProcs[] = {1, 4, 16};

// One client exchange; false when anything went wrong.
bool round_trip(int port) {
    int fd = connect_nodelay(port);
    if (fd < 0) return false;
    std::string line;
    bool ok = read_line(fd, line) && write_all(fd, "ping\n", 5) && read_line(fd, line) &&
              line == "ping\n" && write_all(fd, "QUIT\n", 5) && read_line(fd, line);
    close(fd);
    return ok;
}

// The server side of the same exchange on one connection.
void serve(int in, int out) {
    std::string line;
    if (write_all(out, "+OK base ready\r\n", 16) && read_line(in, line) && write_all(out, line) &&
        read_line(in, line))
        write_all(out, "+OK bye\r\n", 9);
}

int width_for(int n) { return n == 1 ? 1 : n == 4 ? 2 : 4; }

Comparison compare(const std::string& name, const std::string& target, const Placement& pl,
                   pid_t master, int port, int clients, pid_t base, int base_port, int rounds,
                   double seconds) {
    pin_group(master, pl.server);
    pin_group(base, pl.server);
    pin_self(pl.client);
    // Warm both sides: every master-started process exists before timing.
    for (int i = 0; i < 20 * clients; ++i) {
        round_trip(port);
        round_trip(base_port);
    }
    return interleave(
        name, pl.name, target, rounds,
        [&] { return run_round(master, clients, seconds, [&](int) { return round_trip(port); }); },
        [&] {
            return run_round(base, clients, seconds, [&](int) { return round_trip(base_port); });
        });
}

}  // namespace

int main(int argc, char** argv) {
    // The per-connection child of the fork+exec baseline.
    if (argc == 2 && strcmp(argv[1], "--serve-stdin") == 0) {
        serve(0, 1);
        return 0;
    }
    if (geteuid() != 0) {
        fprintf(stderr,
                "bench_master: needs root (the master switches to the mail owner); skipped\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    const int rounds = rounds_from_env(7);
    const double seconds = seconds_from_env(1.0);
    std::map<int, int> ports;
    std::string services;
    for (int n : kProcs) {
        ports[n] = vorn_test::free_port();
        services += "127.0.0.1:" + std::to_string(ports[n]) + " inet n - n - " + std::to_string(n) +
                    " echod\n";
    }
    Installation inst;
    bool up = inst.start(services);
    for (int n : kProcs) up = up && inst.wait_ready(ports[n]) && round_trip(ports[n]);
    if (!up) {
        fprintf(stderr, "bench_master: the master did not come up (see %s/vorn.log)\n",
                inst.dir.c_str());
        return 1;
    }
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len <= 0) return 1;
    self[len] = 0;

    printf(
        "%d interleaved rounds of %.1f s per side; cpu: user+sys us per connection, server "
        "group;client process\n",
        rounds, seconds);
    print_header();
    for (int n : kProcs) {
        int base_port = 0;
        int lfd = listen_loopback(&base_port);
        Pool pool;
        pool.start(lfd, n, [](int fd) { serve(fd, fd); });
        close(lfd);
        for (const Placement& pl : placements(width_for(n))) {
            printf("# N = %d, %s: servers on cpus %s, clients on cpus %s\n", n, pl.name.c_str(),
                   cpu_list(pl.server).c_str(), cpu_list(pl.client).c_str());
            print_comparison(compare("master vs pre-forked N=" + std::to_string(n), "ratio >= 0.7",
                                     pl, inst.master, ports[n], n, pool.leader, base_port, rounds,
                                     seconds));
        }
    }
    {
        int base_port = 0;
        int lfd = listen_loopback(&base_port);
        ForkExecServer fe;
        fe.start(lfd, {self, "--serve-stdin"});
        close(lfd);
        for (const Placement& pl : placements(width_for(4))) {
            printf("# N = 4, %s: servers on cpus %s, clients on cpus %s\n", pl.name.c_str(),
                   cpu_list(pl.server).c_str(), cpu_list(pl.client).c_str());
            print_comparison(compare("master vs fork+exec N=4", "ratio >= 5", pl, inst.master,
                                     ports[4], 4, fe.leader, base_port, rounds, seconds));
        }
    }
    inst.stop();
    return 0;
}
