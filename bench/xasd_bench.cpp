// Sequential XAS exchanges against the physical limit of the machine.
//   ours:     one XASService connection through the real master to xasd,
//             sequential GET exchanges (the default servlet at "/", the
//             example application at "/form").
//   baseline: a raw TCP ping-pong of the same request and response byte
//             counts between this process and a minimal server process
//             that reads the request bytes and writes the response bytes.
// Rounds alternate (ours, baseline, baseline, ours, ...), both server sides
// pinned to the same CPUs, once on the client's core and once on another.
// Prints ours/baseline (median and range over the rounds, target >= 0.8),
// the CPU time per exchange of both sides, and the resident memory of an
// idle xasd process. Needs root (the master switches to the mail owner).
//   VORN_BENCH_ROUNDS (>= 5), VORN_BENCH_SECONDS per round, VORN_BENCH_CPUS.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "util/msg.h"
#include "xas/xas_client.h"

using namespace vorn;
using namespace vorn_bench;

namespace {

// A browser-like GET as a front end relays it.
void fill_get(XASExchange& ex, const char* uri, int port) {
    ex.method = "GET";
    ex.uri = uri;
    ex.protocol = "HTTP/1.1";
    ex.serverName = "127.0.0.1";
    ex.serverPort = port;
    ex.remoteAddr = "127.0.0.1";
    ex.addHeader("Host", "127.0.0.1");
    ex.addHeader("User-Agent", "xasd_bench");
    ex.addHeader("Accept", "text/html");
}

// Exchanges reuse one exchange object, as a front end reuses its buffers;
// the body is counted, not kept.
class Counting : public XASExchange {
  public:
    void onBody(const char*, int) override {}
};

pid_t find_xasd(pid_t master) {
    for (pid_t pid : group_members(master))
        if (pid != master && proc_comm(pid) == "xasd") return pid;
    return -1;
}

// Resident memory of the xasd process once it is idle: the client has
// closed its connection and the process waits for the next one.
long idle_rss(XASService& service, pid_t master, const char* uri, int port) {
    Counting ex;
    fill_get(ex, uri, port);
    service.init();
    if (service.exchange(ex) != 0) return -1;
    service.close();
    usleep(300000);
    pid_t xasd = find_xasd(master);
    return xasd > 0 ? rss_kb(xasd) : -1;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    initNolog();
    if (geteuid() != 0) {
        fprintf(stderr, "xasd_bench: the master needs root\n");
        return 1;
    }
    const int port = vorn_test::free_port();
    Installation inst;
    // One xasd process serves every connection of the run.
    const std::string services =
        "127.0.0.1:" + std::to_string(port) + " inet n - n - 1 xasd -n xasd\n";
    const std::string main_extra = "xasd_servlet_modules = " VORN_LIB_DIR
                                   "/formapp.so\n"
                                   "xasd_servlet_mappings = /form=formapp\n"
                                   "max_use = 1000000\nmax_idle = 600s\n";
    if (!inst.start(services, main_extra) || !inst.wait_ready(port)) {
        fprintf(stderr, "xasd_bench: cannot start the master with xasd\n");
        return 1;
    }

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    XASService service(&mutex);
    service.connect("127.0.0.1", port, 10);
    const long rssFirst = idle_rss(service, inst.master, "/", port);
    if (rssFirst < 0) {
        fprintf(stderr, "xasd_bench: no exchange with xasd (log in %s)\n", inst.dir.c_str());
        return 1;
    }

    const int rounds = rounds_from_env(5);
    const double seconds = seconds_from_env(1.0);
    print_header();
    struct Target {
        const char* name;
        const char* uri;
    };
    const Target targets[] = {{"GET / (default servlet)", "/"},
                              {"GET /form (example application)", "/form"}};
    for (const Placement& place : placements(1)) {
        for (const Target& t : targets) {
            Counting ex;
            fill_get(ex, t.uri, port);
            service.init();
            if (service.exchange(ex) != 0 || ex.status != 200) {
                fprintf(stderr, "xasd_bench: %s: status %d %s\n", t.uri, ex.status,
                        ex.error.c_str());
                continue;
            }
            const size_t reqBytes = static_cast<size_t>(ex.bytesSent);
            const size_t respBytes = static_cast<size_t>(ex.bytesReceived);

            int lport = 0;
            int lfd = listen_loopback(&lport);
            Pool raw;
            raw.start(lfd, 1, [reqBytes, respBytes](int fd) {
                std::vector<char> in(reqBytes), out(respBytes, 'x');
                while (read_exact(fd, in.data(), in.size()) &&
                       write_all(fd, out.data(), out.size())) {
                }
            });
            close(lfd);
            int rfd = connect_nodelay(lport);
            // A stuck baseline fails its round instead of holding the run.
            struct timeval limit = {10, 0};
            setsockopt(rfd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            setsockopt(rfd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            std::vector<char> req(reqBytes, 'r'), resp(respBytes);

            pin_group(inst.master, place.server);
            pin_group(raw.leader, place.server);
            pin_self(place.client);
            char name[96];
            snprintf(name, sizeof(name), "%s %zu/%zu B", t.name, reqBytes, respBytes);
            Comparison c = interleave(
                name, place.name, ">= 0.80", rounds,
                [&] {
                    return run_round(inst.master, 1, seconds, [&](int) {
                        return service.exchange(ex) == 0 && ex.status == 200;
                    });
                },
                [&] {
                    return run_round(raw.leader, 1, seconds, [&](int) {
                        return write_all(rfd, req.data(), req.size()) &&
                               read_exact(rfd, resp.data(), resp.size());
                    });
                });
            print_comparison(c);
            close(rfd);
            raw.stop();
        }
    }
    pin_self(usable_cpus());
    const long rssAfter = idle_rss(service, inst.master, "/", port);
    printf("xasd idle resident memory: %ld kB after one exchange, %ld kB after the runs\n",
           rssFirst, rssAfter);
    service.close();
    return 0;
}
