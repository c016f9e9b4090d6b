// Connection rate through the master: N clients, each doing connect, read
// the greeting, one echo round trip, QUIT and close, against echod started
// on demand by the real master (max_proc 1, 4, 16), and against a minimal
// pre-forked accept server with the same number of processes and the same
// exchange. Prints the ratio and the p50/p99 latency of each pair.
// Needs root (the master switches to the mail owner) and the built programs.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/common/loopback.h"

namespace {

using vorn_test::free_port;

const int kProcs[] = {1, 4, 16};

struct Stats {
    std::vector<double> latency_us;
    double thread_seconds = 0;
    long ops = 0;
    int threads = 1;
};
std::mutex stats_mutex;
std::map<std::string, Stats> stats;

// Reads until a line end; false on end of input or after 10 seconds.
bool read_line(int fd, std::string& line) {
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

bool write_all(int fd, const char* text) {
    size_t len = strlen(text);
    return write(fd, text, len) == static_cast<ssize_t>(len);
}

// One client exchange; false when anything went wrong.
bool round_trip(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string line;
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) == 0 &&
              read_line(fd, line) && write_all(fd, "ping\n") && read_line(fd, line) &&
              line == "ping\n" && write_all(fd, "QUIT\n") && read_line(fd, line);
    close(fd);
    return ok;
}

// The baseline: n processes blocking in accept on one socket, each serving
// the same exchange as echod.
std::vector<int> start_preforked(int port, int n) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin)) < 0 ||
        listen(lfd, 128) < 0) {
        perror("baseline bind/listen");
        exit(1);
    }
    std::vector<int> pids;
    for (int i = 0; i < n; i++) {
        int pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) {
                int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0) continue;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                std::string line;
                if (write_all(fd, "+OK base ready\r\n") && read_line(fd, line) &&
                    write_all(fd, line.c_str()) && read_line(fd, line))
                    write_all(fd, "+OK bye\r\n");
                close(fd);
            }
        }
        pids.push_back(pid);
    }
    close(lfd);
    return pids;
}

struct Installation {
    std::string dir;
    int master_pid = -1;
    std::map<int, int> ports;  // max_proc -> port

    bool start() {
        char tmpl[] = "/tmp/vorn_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        std::ofstream(dir + "/main.conf")
            << "mail_owner = daemon\ndefault_privs = nobody\nsetgid_group = mail\n"
               "daemon_directory = " VORN_BIN_DIR
               "\n"
               "process_id_directory = "
            << dir << "\nqueue_directory = " << dir
            << "\nmyhostname = localhost.localdomain\ninet_interfaces = 127.0.0.1\n"
               "mynetworks = 127.0.0.0/8\n"
               "client_restrictions = permit_mynetworks, reject\n"
               // Warm processes stay: no exit for use or idleness mid-run.
               "max_use = 1000000\nmax_idle = 3600s\n";
        std::ofstream(dir + "/vornlog.properties")
            << "log4j.rootLogger=WARN, file\nlog4j.appender.file=org.apache.log4j.FileAppender\n"
               "log4j.appender.file.File="
            << dir
            << "/vorn.log\n"
               "log4j.appender.file.layout=org.apache.log4j.PatternLayout\n"
               "log4j.appender.file.layout.ConversionPattern=%d %-5p %m%n\n";
        // The configuration reader waits for freshly written files to settle.
        struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
        utimes((dir + "/main.conf").c_str(), times);
        std::ofstream conf(dir + "/master.conf");
        for (int n : kProcs) {
            ports[n] = free_port();
            conf << "127.0.0.1:" << ports[n] << " inet n - n - " << n << " echod\n";
        }
        conf.close();
        master_pid = fork();
        if (master_pid == 0) {
            setpgid(0, 0);
            if (chdir(dir.c_str()) < 0) _exit(127);
            execl(VORN_BIN_DIR "/master", "master", "-c", dir.c_str(), (char*)nullptr);
            _exit(127);
        }
        // Wait until every service answers.
        for (int n : kProcs) {
            bool up = false;
            for (int i = 0; i < 200 && !up; i++) {
                up = round_trip(ports[n]);
                if (!up) usleep(50000);
            }
            if (!up) return false;
        }
        return true;
    }
    void stop() {
        if (master_pid > 0) {
            kill(master_pid, SIGTERM);
            waitpid(master_pid, nullptr, 0);
            kill(-master_pid, SIGKILL);
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir.c_str());
        }
    }
};

void BM_Connection(benchmark::State& state, std::string name, int port) {
    std::vector<double> lat;
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!round_trip(port)) {
            state.SkipWithError("round trip failed");
            break;
        }
        lat.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetItemsProcessed(state.iterations());
    std::lock_guard<std::mutex> lock(stats_mutex);
    Stats& s = stats[name];
    s.latency_us.insert(s.latency_us.end(), lat.begin(), lat.end());
    s.thread_seconds += seconds;
    s.ops += static_cast<long>(lat.size());
    s.threads = state.threads();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[idx];
}

double rate(const Stats& s) {
    // Threads run side by side: wall time is the mean thread time.
    double wall = s.thread_seconds / s.threads;
    return wall > 0 ? s.ops / wall : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        fprintf(stderr,
                "bench_master: needs root (the master switches to the mail owner); skipped\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    Installation inst;
    if (!inst.start()) {
        fprintf(stderr, "bench_master: the master did not come up (see %s/vorn.log)\n",
                inst.dir.c_str());
        inst.stop();
        return 1;
    }
    std::vector<int> baseline_pids;
    for (int n : kProcs) {
        int port = free_port();
        std::vector<int> pids = start_preforked(port, n);
        baseline_pids.insert(baseline_pids.end(), pids.begin(), pids.end());
        // Warm both sides: every master-started process exists before timing.
        for (int i = 0; i < 50 * n; i++) {
            round_trip(inst.ports[n]);
            round_trip(port);
        }
        std::string m = "master/max_proc:" + std::to_string(n);
        std::string b = "preforked/procs:" + std::to_string(n);
        benchmark::RegisterBenchmark(m.c_str(), BM_Connection, m, inst.ports[n])
            ->Threads(n)
            ->UseRealTime();
        benchmark::RegisterBenchmark(b.c_str(), BM_Connection, b, port)->Threads(n)->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printf("\n%-10s %14s %14s %8s %12s %12s %12s %12s\n", "clients", "master conn/s",
           "prefork conn/s", "ratio", "master p50", "master p99", "prefork p50", "prefork p99");
    for (int n : kProcs) {
        const Stats& m = stats["master/max_proc:" + std::to_string(n)];
        const Stats& b = stats["preforked/procs:" + std::to_string(n)];
        double rm = rate(m), rb = rate(b);
        printf("%-10d %14.0f %14.0f %7.2fx %10.0fus %10.0fus %10.0fus %10.0fus\n", n, rm, rb,
               rm > 0 ? rb / rm : 0, percentile(m.latency_us, 0.5), percentile(m.latency_us, 0.99),
               percentile(b.latency_us, 0.5), percentile(b.latency_us, 0.99));
    }
    printf("ratio = preforked rate / master rate (target: at most 2x)\n");
    for (int pid : baseline_pids) kill(pid, SIGKILL);
    for (int pid : baseline_pids) waitpid(pid, nullptr, 0);
    inst.stop();
    return 0;
}
