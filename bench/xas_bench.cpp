// XAS exchanges against a raw TCP ping-pong of the same byte counts, in the
// demo configuration (its client restrictions on), xasd started by the real
// master with the example application loaded:
//   GET /       sequential exchanges on one connection, answered by the
//               default servlet (its page, about 0.7 kB);
//   GET /form   the same, answered by the example application;
// each against one raw process that reads the request's bytes and writes
// the reply's. The client here is a minimal front end (packets written and
// read by hand), so the figures are those of the service.
// Interleaved rounds in two placements (same core, different cores), both
// sides pinned alike; each line gives ours / baseline (median, range) and
// the CPU time per exchange of the servers and of this client process.
// Then the resident memory of an idle xasd before and after 10^4 exchanges.
// Environment: VORN_BENCH_ROUNDS (>= 5), VORN_BENCH_SECONDS per round,
// VORN_BENCH_CPUS, VORN_BENCH_KEEP. Needs root and the programs in
// VORN_BIN_DIR.
#include "bench/bench_support.h"
#include "util/msg.h"

using namespace vorn;
using namespace vorn_bench;

namespace {

std::string pk(char code, const std::string& payload = "") {
    const size_t n = payload.size();
    std::string out(1, code);
    out += static_cast<char>((n >> 16) & 255);
    out += static_cast<char>((n >> 8) & 255);
    out += static_cast<char>(n & 255);
    return out + payload;
}

// A browser's GET as a front end relays it.
std::string get_request(const std::string& uri) {
    return pk('d', "GET") + pk('o', uri) + pk('c', "HTTP/1.1") + pk('f', "localhost") +
           pk('g', "8080") + pk('h', "localhost") + pk('i', "127.0.0.1") + pk('H', "Host") +
           pk('V', "localhost:8080") + pk('H', "Accept") + pk('V', "text/html") +
           pk('H', "User-Agent") + pk('V', "bench") + pk('Z');
}

// A front end's reading side: responses are read in large pieces and
// split into packets in memory, as a real front end would, so that the
// client's own system calls do not weigh on the comparison.
struct ResponseReader {
    explicit ResponseReader(int f) : fd(f) {}
    // Reads packets up to and including XASP_END; their bytes in *reply when
    // given. False when the connection broke.
    bool read(std::string* reply = nullptr) {
        size_t pos = 0;
        for (;;) {
            while (buf.size() - pos >= 4) {
                const unsigned char* h = reinterpret_cast<const unsigned char*>(&buf[pos]);
                const size_t n = (h[1] << 16) | (h[2] << 8) | h[3];
                if (buf.size() - pos < 4 + n) break;
                const bool end = h[0] == 'Z';
                if (reply) reply->append(buf, pos, 4 + n);
                pos += 4 + n;
                if (end) {
                    buf.erase(0, pos);
                    return true;
                }
            }
            char chunk[65536];
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) return false;
            buf.append(chunk, static_cast<size_t>(got));
        }
    }
    int fd;
    std::string buf;
};

bool read_response(int fd, std::string* reply = nullptr) {
    ResponseReader r(fd);
    return r.read(reply);
}

std::function<void(int)> pingpong(const std::string& request, const std::string& reply) {
    return [request, reply](int fd) {
        std::string in(request.size(), 0);
        while (read_exact(fd, &in[0], in.size()) && write_all(fd, reply)) {
        }
    };
}

Comparison compare_sequential(const std::string& name, const Placement& pl, pid_t master,
                              int xasd_port, const std::string& request, const std::string& reply,
                              int rounds, double seconds) {
    int port = 0;
    int lfd = listen_loopback(&port);
    Pool pool;
    pool.start(lfd, 1, pingpong(request, reply));
    close(lfd);
    pin_group(master, pl.server);
    pin_group(pool.leader, pl.server);
    pin_self(pl.client);
    int ours = connect_nodelay(xasd_port);
    ResponseReader reader(ours);
    int raw = connect_nodelay(port);
    std::string in(reply.size(), 0);
    Comparison c = interleave(
        name, pl.name, "ratio >= 0.8", rounds,
        [&] {
            return run_round(master, 1, seconds,
                             [&](int) { return write_all(ours, request) && reader.read(); });
        },
        [&] {
            return run_round(pool.leader, 1, seconds, [&](int) {
                return write_all(raw, request) && read_exact(raw, &in[0], in.size());
            });
        });
    close(ours);
    close(raw);
    return c;
}

pid_t find_xasd(pid_t master) {
    for (pid_t pid : group_members(master))
        if (proc_comm(pid) == "xasd") return pid;
    return -1;
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    initNolog();
    if (geteuid() != 0) {
        fprintf(stderr, "bench_xas: needs root (the master switches to the mail owner); skipped\n");
        return 0;
    }
    const int rounds = rounds_from_env(7);
    const double seconds = seconds_from_env(1.0);
    const int port = vorn_test::free_port();
    Installation inst;
    if (!inst.start("127.0.0.1:" + std::to_string(port) + " inet n - n - 1 xasd -n xasd\n",
                    "xasd_servlet_modules = " VORN_BIN_DIR "/../lib/formapp.so\n"
                    "max_use = 1000000\nmax_idle = 600s\n") ||
        !inst.wait_ready(port)) {
        fprintf(stderr, "bench_xas: the master did not come up (see %s/vorn.log)\n",
                inst.dir.c_str());
        return 1;
    }
    struct Case {
        const char* name;
        std::string request, reply;
    } cases[] = {{"GET / default servlet", get_request("/"), ""},
                 {"GET /form example app", get_request("/form"), ""}};
    for (Case& c : cases) {
        int fd = connect_nodelay(port);
        const bool ok = fd >= 0 && write_all(fd, c.request) && read_response(fd, &c.reply);
        if (fd >= 0) close(fd);
        if (!ok || c.reply.find("HTTP/1.1 200 OK") == std::string::npos) {
            fprintf(stderr, "bench_xas: %s failed (see %s/vorn.log)\n", c.name, inst.dir.c_str());
            return 1;
        }
        printf("%s: %zu bytes out, %zu back per exchange\n", c.name, c.request.size(),
               c.reply.size());
    }
    pid_t xasd = find_xasd(inst.master);
    printf("xasd pid %d idle after start-up: VmRSS %ld kB\n", static_cast<int>(xasd),
           xasd > 0 ? rss_kb(xasd) : 0L);
    printf(
        "%d interleaved rounds of %.1f s per side; cpu: user+sys us per exchange, server "
        "group;client process\n",
        rounds, seconds);
    print_header();
    for (const Placement& pl : placements(1)) {
        printf("# %s: servers on cpu %s, client on cpu %s\n", pl.name.c_str(),
               cpu_list(pl.server).c_str(), cpu_list(pl.client).c_str());
        for (const Case& c : cases)
            print_comparison(compare_sequential(c.name, pl, inst.master, port, c.request, c.reply,
                                                rounds, seconds));
    }
    // Idle memory after many exchanges on many connections.
    int fd = -1;
    for (int i = 0; i < 10000; ++i) {
        if (i % 100 == 0) {
            if (fd >= 0) close(fd);
            fd = connect_nodelay(port);
        }
        if (fd < 0 || !write_all(fd, cases[i % 2].request) || !read_response(fd)) {
            printf("exchange %d failed\n", i);
            break;
        }
    }
    if (fd >= 0) close(fd);
    usleep(200000);
    xasd = find_xasd(inst.master);
    printf("xasd pid %d idle after 10^4 more exchanges: VmRSS %ld kB\n", static_cast<int>(xasd),
           xasd > 0 ? rss_kb(xasd) : 0L);
    inst.stop();
    return 0;
}
