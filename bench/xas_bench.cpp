// XAS exchanges against a raw TCP ping-pong of the same byte counts, in the
// demo configuration (its client restrictions on), one xasd started by the
// real master with the example application loaded:
//   GET /       sequential exchanges on one connection, answered by the
//               default servlet (its page, about 0.7 kB);
//   GET /form   the same, answered by the example application.
// Two clients of the same service:
//   service     a minimal front end (packets written and read by hand, the
//               reply read in large pieces), so the figures are those of
//               the service alone;
//   client lib  our XASService client library, as a front end would use it.
// Each against one raw process that reads the request's bytes and writes
// the reply's (the byte counts of that client's exchange). Interleaved
// rounds in two placements (same core, different cores), both sides pinned
// alike; each line gives ours / baseline (median, range) and the CPU time
// per exchange of the servers and of this client process.
// Then the resident memory of an idle xasd after one exchange and after the
// runs and 10^4 more exchanges.
// Environment: VORN_BENCH_ROUNDS (>= 5), VORN_BENCH_SECONDS per round,
// VORN_BENCH_CPUS, VORN_BENCH_KEEP. Needs root and the programs in
// VORN_BIN_DIR.
#include <memory>

#include "bench/bench_support.h"
#include "util/msg.h"
#include "xas/xas_client.h"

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

// The same GET for the client library.
void fill_get(XASExchange& ex, const std::string& uri) {
    ex.method = "GET";
    ex.uri = uri.c_str();
    ex.protocol = "HTTP/1.1";
    ex.serverName = "localhost";
    ex.serverPort = 8080;
    ex.remoteHost = "localhost";
    ex.remoteAddr = "127.0.0.1";
    ex.addHeader("Host", "localhost:8080");
    ex.addHeader("Accept", "text/html");
    ex.addHeader("User-Agent", "bench");
}

// Exchanges reuse one exchange object, as a front end reuses its buffers;
// the body is counted, not kept.
class Counting : public XASExchange {
  public:
    void onBody(const char*, int) override {}
};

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

// A stuck peer fails its round instead of holding the run.
int with_time_limits(int fd) {
    struct timeval limit = {10, 0};
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    return fd;
}

bool read_response(int fd, std::string* reply = nullptr) {
    ResponseReader r(fd);
    return r.read(reply);
}

// One way of driving exchanges: ready() opens what it needs and returns the
// byte counts of one exchange (false on failure); op() does one exchange.
struct Client {
    virtual ~Client() = default;
    virtual bool ready(size_t* out, size_t* back) = 0;
    virtual bool op() = 0;
};

struct HandClient : Client {
    HandClient(int port, const std::string& uri) : request(get_request(uri)), reader(-1) {
        reader.fd = with_time_limits(connect_nodelay(port));
    }
    ~HandClient() override {
        if (reader.fd >= 0) close(reader.fd);
    }
    bool ready(size_t* out, size_t* back) override {
        std::string reply;
        if (reader.fd < 0 || !write_all(reader.fd, request) || !reader.read(&reply) ||
            reply.find("HTTP/1.1 200 OK") == std::string::npos)
            return false;
        *out = request.size();
        *back = reply.size();
        return true;
    }
    bool op() override { return write_all(reader.fd, request) && reader.read(); }
    std::string request;
    ResponseReader reader;
};

struct LibraryClient : Client {
    LibraryClient(int port, const std::string& uri) : service(&mutex) {
        service.connect("127.0.0.1", port, 10);
        fill_get(ex, uri);
    }
    ~LibraryClient() override { service.close(); }
    bool ready(size_t* out, size_t* back) override {
        if (!op()) return false;
        *out = static_cast<size_t>(ex.bytesSent);
        *back = static_cast<size_t>(ex.bytesReceived);
        return true;
    }
    bool op() override { return service.exchange(ex) == 0 && ex.status == 200; }
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    XASService service;
    Counting ex;
};

std::function<void(int)> pingpong(size_t out, size_t back) {
    return [out, back](int fd) {
        std::string in(out, 0), reply(back, 'x');
        while (read_exact(fd, &in[0], in.size()) && write_all(fd, reply)) {
        }
    };
}

bool compare(const char* name, const Placement& pl, pid_t master, Client& client, int rounds,
             double seconds) {
    size_t out = 0, back = 0;
    if (!client.ready(&out, &back)) {
        fprintf(stderr, "bench_xas: %s: the first exchange failed\n", name);
        return false;
    }
    int port = 0;
    int lfd = listen_loopback(&port);
    Pool pool;
    pool.start(lfd, 1, pingpong(out, back));
    close(lfd);
    pin_group(master, pl.server);
    pin_group(pool.leader, pl.server);
    pin_self(pl.client);
    int raw = with_time_limits(connect_nodelay(port));
    std::string request(out, 'r'), in(back, 0);
    char label[96];
    snprintf(label, sizeof label, "%s %zu/%zu B", name, out, back);
    Comparison c = interleave(
        label, pl.name, "ratio >= 0.8", rounds,
        [&] { return run_round(master, 1, seconds, [&](int) { return client.op(); }); },
        [&] {
            return run_round(pool.leader, 1, seconds, [&](int) {
                return write_all(raw, request) && read_exact(raw, &in[0], in.size());
            });
        });
    close(raw);
    print_comparison(c);
    return true;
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
                    "xasd_servlet_modules = " VORN_LIB_DIR "/formapp.so\n"
                    "max_use = 1000000\nmax_idle = 600s\n") ||
        !inst.wait_ready(port)) {
        fprintf(stderr, "bench_xas: the master did not come up (see %s/vorn.log)\n",
                inst.dir.c_str());
        return 1;
    }
    struct Case {
        const char* name;
        const char* uri;
    } cases[] = {{"GET / default servlet", "/"}, {"GET /form example app", "/form"}};
    struct Variant {
        const char* name;
        bool library;
    } variants[] = {{"service", false}, {"client lib", true}};

    // xasd starts with the first connection: one exchange, then it idles.
    {
        int first = with_time_limits(connect_nodelay(port));
        const bool ok = first >= 0 && write_all(first, get_request("/")) && read_response(first);
        if (first >= 0) close(first);
        if (!ok) {
            fprintf(stderr, "bench_xas: no exchange with xasd (see %s/vorn.log)\n",
                    inst.dir.c_str());
            return 1;
        }
        usleep(200000);
    }
    pid_t xasd = find_xasd(inst.master);
    printf("xasd pid %d idle after one exchange: VmRSS %ld kB\n", static_cast<int>(xasd),
           xasd > 0 ? rss_kb(xasd) : 0L);
    printf(
        "%d interleaved rounds of %.1f s per side; bytes out/back per exchange; cpu: user+sys us "
        "per exchange, server group;client process\n",
        rounds, seconds);
    print_header();
    int failed = 0;
    for (const Placement& pl : placements(1)) {
        printf("# %s: servers on cpu %s, client on cpu %s\n", pl.name.c_str(),
               cpu_list(pl.server).c_str(), cpu_list(pl.client).c_str());
        for (const Variant& v : variants)
            for (const Case& c : cases) {
                // One connection at a time: the single xasd serves one.
                std::unique_ptr<Client> client;
                if (v.library)
                    client.reset(new LibraryClient(port, c.uri));
                else
                    client.reset(new HandClient(port, c.uri));
                char name[64];
                snprintf(name, sizeof name, "%s, %s", c.name, v.name);
                if (!compare(name, pl, inst.master, *client, rounds, seconds)) ++failed;
            }
    }
    pin_self(usable_cpus());
    // Idle memory after many exchanges on many connections.
    const std::string requests[] = {get_request(cases[0].uri), get_request(cases[1].uri)};
    int fd = -1;
    for (int i = 0; i < 10000; ++i) {
        if (i % 100 == 0) {
            if (fd >= 0) close(fd);
            fd = connect_nodelay(port);
        }
        if (fd < 0 || !write_all(fd, requests[i % 2]) || !read_response(fd)) {
            printf("exchange %d failed\n", i);
            ++failed;
            break;
        }
    }
    if (fd >= 0) close(fd);
    usleep(200000);
    xasd = find_xasd(inst.master);
    printf("xasd pid %d idle after 10^4 more exchanges: VmRSS %ld kB\n", static_cast<int>(xasd),
           xasd > 0 ? rss_kb(xasd) : 0L);
    if (failed) fprintf(stderr, "bench_xas: see %s/vorn.log\n", inst.dir.c_str());
    inst.stop();
    return failed ? 1 : 0;
}
