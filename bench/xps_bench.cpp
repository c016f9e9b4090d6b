// XPS round trips and connection set-up against the physical limit of the
// machine.
//   XpsXver:        one XPSService connection to xpsd (started by the real
//                   master), sequential XVER round trips.
//   RawPingPong:    the same byte counts (4 bytes out, the XVER reply's size
//                   back) between two minimal processes over loopback TCP,
//                   plain read/write on both sides: the baseline.
//   Connections/N:  connect, XVER, QUIT through the master to an xpsd
//                   service with a process limit of N, N client threads.
// After the run the ratio XpsXver / RawPingPong is printed (target >= 0.8).
// Needs root (the master switches to the mail owner) and the programs in
// VORN_BIN_DIR.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "../tests/common/loopback.h"
#include "oster/version.h"
#include "util/msg.h"
#include "xps/xps_client.h"

using namespace vorn;

namespace {

using vorn_test::connect_tcp;
using vorn_test::free_port;

double g_xps_rate = 0, g_raw_rate = 0;

bool read_exact(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const char* buf, size_t n) {
    return write(fd, buf, n) == static_cast<ssize_t>(n);
}

std::string xver_reply() { return std::string("+OK|GB2312.A|1.0|") + var_server_version + "|"; }

double now_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The run's round trips per second, into *rate for the summary and into the
// table as a counter.
void report_round_trips(benchmark::State& state, double seconds, double* rate) {
    *rate = static_cast<double>(state.iterations()) / seconds;
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A scratch installation running the master with two xpsd services.
struct Installation {
    std::string dir;
    int master = -1;
    int port1 = 0, port8 = 0;

    bool start() {
        char tmpl[] = "/tmp/vorn_xps_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/bin").c_str(), 0755);
        for (const char* p : {"xpsd"})
            if (symlink((std::string(VORN_BIN_DIR) + "/" + p).c_str(),
                        (dir + "/bin/" + p).c_str()) < 0)
                return false;
        port1 = free_port();
        port8 = free_port();
        std::ofstream(dir + "/main.conf")
            << "mail_owner = daemon\ndefault_privs = nobody\nsetgid_group = mail\n"
            << "daemon_directory = " << dir << "/bin\nprocess_id_directory = " << dir
            << "\nqueue_directory = " << dir << "\nmyhostname = localhost.localdomain\n"
            << "inet_interfaces = 127.0.0.1\nmynetworks = 127.0.0.0/8\n"
            << "client_restrictions = permit_mynetworks, reject\nmax_use = 100000\n";
        std::ofstream(dir + "/master.conf") << "127.0.0.1:" << port1 << " inet n - n - 1 xpsd\n"
                                            << "127.0.0.1:" << port8 << " inet n - n - 8 xpsd\n";
        std::ofstream(dir + "/vornlog.properties")
            << "log4j.rootLogger=WARN, file\nlog4j.appender.file=org.apache.log4j.FileAppender\n"
            << "log4j.appender.file.File=" << dir << "/vorn.log\n"
            << "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
            << "log4j.appender.file.layout.ConversionPattern=%d %-5p %m%n\n";
        master = fork();
        if (master == 0) {
            setpgid(0, 0);
            if (chdir(dir.c_str()) < 0) _exit(127);
            std::string prog = std::string(VORN_BIN_DIR) + "/master";
            execl(prog.c_str(), "master", "-c", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            int fd = connect_tcp(port8);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            usleep(50000);
        }
        return false;
    }
    ~Installation() {
        if (master > 0) {
            kill(master, SIGTERM);
            waitpid(master, nullptr, 0);
            kill(-master, SIGKILL);
        }
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
};

Installation* g_inst = nullptr;

// False, with the run skipped, when no master is running.
bool have_installation(benchmark::State& state) {
    if (!g_inst) state.SkipWithError("no installation (needs root)");
    return g_inst != nullptr;
}

class Xver : public XPSServiceCommand {
  public:
    Xver() : XPSServiceCommand("XVER") {}
    int buildRequest(XPSResponse& request) override {
        // Built-in commands go out as their four letters alone.
        request.leadText.clear();
        request.sendBuffer("XVER", 4);
        request.committed = 1;
        return 0;
    }
    int processReply(XPSRequest& reply) override { return reply.messageCount() == 1 ? 0 : -1; }
};

void BM_XpsXver(benchmark::State& state) {
    if (!have_installation(state)) return;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    XPSService service(&mutex);
    service.connect("127.0.0.1", g_inst->port1, 5);
    if (!service.connected) {
        state.SkipWithError("cannot connect to xpsd");
        return;
    }
    Xver cmd;
    const double t0 = now_seconds();
    for (auto _ : state) {
        if (service.submit(cmd) != 0 || cmd.result != 0) {
            state.SkipWithError("XVER failed");
            break;
        }
    }
    report_round_trips(state, now_seconds() - t0, &g_xps_rate);
}
BENCHMARK(BM_XpsXver)->MinTime(2.0)->UseRealTime();

// Starts the minimal ping-pong server process; the client's descriptor.
int start_raw_server(pid_t* child_out) {
    const std::string reply = xver_reply();
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    listen(lfd, 1);
    socklen_t len = sizeof(sin);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &len);
    pid_t child = fork();
    if (child == 0) {
        // The minimal server: read 4 bytes, write the reply, until EOF.
        int c = accept(lfd, nullptr, nullptr);
        char buf[4];
        while (read_exact(c, buf, 4) && write_all(c, reply.data(), reply.size())) {
        }
        _exit(0);
    }
    close(lfd);
    *child_out = child;
    return connect_tcp(ntohs(sin.sin_port));
}

void BM_RawPingPong(benchmark::State& state) {
    const std::string reply = xver_reply();
    pid_t child;
    int fd = start_raw_server(&child);
    std::string in(reply.size(), 0);
    const double t0 = now_seconds();
    for (auto _ : state) {
        if (!write_all(fd, "XVER", 4) || !read_exact(fd, &in[0], in.size())) {
            state.SkipWithError("raw ping-pong failed");
            break;
        }
    }
    const double seconds = now_seconds() - t0;
    close(fd);
    waitpid(child, nullptr, 0);
    report_round_trips(state, seconds, &g_raw_rate);
}
BENCHMARK(BM_RawPingPong)->MinTime(2.0)->UseRealTime();

// The two alternate in batches of 2000 round trips, so that a change of load
// on the machine affects both alike; the ratio is the figure to compare.
double g_interleaved_ratio = 0;
const int kBatch = 2000;
void BM_XverVsRawInterleaved(benchmark::State& state) {
    if (!have_installation(state)) return;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    XPSService service(&mutex);
    service.connect("127.0.0.1", g_inst->port1, 5);
    pid_t child;
    int fd = start_raw_server(&child);
    if (!service.connected || fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string reply = xver_reply();
    std::string in(reply.size(), 0);
    Xver cmd;
    double xps_time = 0, raw_time = 0;
    for (auto _ : state) {
        double t0 = now_seconds();
        for (int i = 0; i < kBatch; ++i)
            if (service.submit(cmd) != 0) {
                state.SkipWithError("XVER failed");
                break;
            }
        double t1 = now_seconds();
        for (int i = 0; i < kBatch; ++i)
            if (!write_all(fd, "XVER", 4) || !read_exact(fd, &in[0], in.size())) break;
        double t2 = now_seconds();
        xps_time += t1 - t0;
        raw_time += t2 - t1;
    }
    close(fd);
    waitpid(child, nullptr, 0);
    g_interleaved_ratio = xps_time > 0 ? raw_time / xps_time : 0;
    state.counters["xps/raw"] = g_interleaved_ratio;
    const double n = static_cast<double>(state.iterations()) * kBatch;
    state.counters["xps_us"] = n > 0 ? xps_time / n * 1e6 : 0;
    state.counters["raw_us"] = n > 0 ? raw_time / n * 1e6 : 0;
}
BENCHMARK(BM_XverVsRawInterleaved)->MinTime(4.0)->UseRealTime();

// connect, XVER, QUIT on raw sockets (the client threads share nothing).
void BM_Connections(benchmark::State& state) {
    if (!have_installation(state)) return;
    const int port = state.range(0) == 1 ? g_inst->port1 : g_inst->port8;
    const std::string reply = xver_reply();
    std::string in(reply.size(), 0);
    char ok[3];
    for (auto _ : state) {
        int fd = connect_tcp(port);
        if (fd < 0 || !write_all(fd, "XVER", 4) || !read_exact(fd, &in[0], in.size()) ||
            !write_all(fd, "QUIT", 4) || !read_exact(fd, ok, 3)) {
            if (fd >= 0) close(fd);
            state.SkipWithError("connection failed");
            break;
        }
        close(fd);
    }
    state.counters["connections/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Connections)->Arg(1)->Threads(1)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Connections)->Arg(8)->Threads(8)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    initNolog();
    benchmark::Initialize(&argc, argv);
    Installation inst;
    if (geteuid() == 0 && inst.start())
        g_inst = &inst;
    else
        fprintf(stderr, "xps_bench: cannot start the master (root needed)\n");
    benchmark::RunSpecifiedBenchmarks();
    if (g_xps_rate > 0 && g_raw_rate > 0)
        printf("XVER round trips: xps %.0f/s, raw %.0f/s, ratio %.2f (target >= 0.80)\n",
               g_xps_rate, g_raw_rate, g_xps_rate / g_raw_rate);
    if (g_interleaved_ratio > 0)
        printf("XVER round trips, interleaved batches: ratio %.2f (target >= 0.80)\n",
               g_interleaved_ratio);
    benchmark::Shutdown();
    return 0;
}
