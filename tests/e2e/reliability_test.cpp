// Reliability of a running installation: services that crash, reloads under
// load, and hostile clients against a small process limit. Every loop is
// bounded in count and time; every wait has a limit.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "master_helper.h"

namespace vorn_e2e {
namespace {

using std::string;
using std::to_string;

class ReliabilityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "the master needs root to switch to the mail owner";
    }
    static string line(int port, const string& max_proc, const string& program) {
        return "127.0.0.1:" + to_string(port) + " inet n - n - " + max_proc + " " + program + "\n";
    }
    // One whole conversation: greeting, one echoed line, QUIT and its reply.
    static bool converse(int port, const string& greeting, int timeout_ms = 10000) {
        int fd = connect_tcp(port);
        if (fd < 0) return false;
        bool ok = read_until(fd, "\r\n", timeout_ms) == greeting && send_all(fd, "ping\n") &&
                  read_until(fd, "\n", timeout_ms) == "ping\n" && send_all(fd, "QUIT\r\n") &&
                  read_until(fd, "\r\n", timeout_ms) == "+OK bye\r\n";
        close(fd);
        return ok;
    }
    // Waits until the master has no children left and returns its
    // descriptor count then.
    int settled_fds() {
        wait_until([&] { return inst.children().empty(); }, 10000);
        return Installation::open_fds(inst.master_pid);
    }
    Installation inst;
};

// Every tenth conversation makes its process die in the middle; all the
// others are answered, and the master ends with the descriptors it began
// with.
TEST_F(ReliabilityTest, CrashingServiceLosesOnlyTheCrashedConversations) {
    const int port = free_port();
    inst.set_main_conf("service_throttle_time = 1s\nmax_idle = 1s\n");
    inst.set_master_conf(line(port, "4", "test_crashd"));
    ASSERT_TRUE(inst.start()) << inst.log();
    const string greeting = "+OK ready\r\n";
    ASSERT_TRUE(converse(port, greeting)) << inst.log();
    const int fds_before = settled_fds();
    ASSERT_GT(fds_before, 0);

    std::atomic<int> next{0}, failed{0}, crashed{0};
    const int total = 200;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            for (int n; (n = next++) < total;) {
                if (n % 10 != 9) {
                    if (!converse(port, greeting)) ++failed;
                    continue;
                }
                int fd = connect_tcp(port);
                if (fd < 0 || read_until(fd, "\r\n", 10000) != greeting ||
                    !send_all(fd, "CRASH\n") || read_until(fd, "never", 10000) != "")
                    ++failed;
                else
                    ++crashed;
                if (fd >= 0) close(fd);
            }
        });
    }
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(failed.load(), 0) << inst.log();
    EXPECT_EQ(crashed.load(), total / 10);
    EXPECT_TRUE(
        wait_until([&] { return inst.count_in_log("killed by signal 6") == total / 10; }, 10000))
        << inst.log();
    EXPECT_EQ(settled_fds(), fds_before) << inst.log();
}

// Hundreds of reloads, with a second service added and removed, while
// clients keep connecting: not one accepted conversation is lost.
TEST_F(ReliabilityTest, ReloadsUnderLoadLoseNoConversation) {
    const int port = free_port(), other = free_port();
    inst.set_master_conf(line(port, "4", "echod"));
    ASSERT_TRUE(inst.start()) << inst.log();
    const string greeting = "+OK 127.0.0.1:" + to_string(port) + " ready\r\n";
    ASSERT_TRUE(converse(port, greeting)) << inst.log();

    std::atomic<bool> reloading{true};
    std::atomic<int> done{0}, failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            // Bounded: the reloads end within seconds, and so do 20000 tries.
            for (int i = 0; reloading && i < 20000; ++i) {
                if (converse(port, greeting))
                    ++done;
                else
                    ++failed;
            }
        });
    }
#ifdef __SANITIZE_ADDRESS__
    const int reloads = 40;  // each reload starts processes, slow to start here
#else
    const int reloads = 150;
#endif
    for (int i = 0; i < reloads; ++i) {
        string conf = line(port, "4", "echod");
        if (i % 2 == 0) conf += line(other, "2", "echod");
        inst.replace_file("master.conf", conf);
        // Each reload lands among conversations: wait for one more to end.
        const int before = done;
        kill(inst.master_pid, SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wait_until([&] { return done > before; }, 5000);
    }
    reloading = false;
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(failed.load(), 0) << "of " << done.load() + failed.load();
    EXPECT_GT(done.load(), reloads);
    // Signals that arrive together are one reload; most are seen.
    const int seen = inst.count_in_log("reload configuration");
    EXPECT_GT(seen, reloads / 2);
    RecordProperty("reloads_seen", to_string(seen));
    RecordProperty("conversations", to_string(done.load()));
}

// Idle, dripping, garbage-sending and half-closed clients, and a burst of a
// thousand connections, against two processes: the deadlines free the
// processes, and an ordinary client is served within a bounded wait.
// Without them chat_timeout (60 s here) would hold both processes.
TEST_F(ReliabilityTest, HostileClientsDoNotLockOthersOut) {
    const int port = free_port();
    inst.set_main_conf("chat_timeout = 60s\nchat_idle_timeout = 1s\nchat_request_timeout = 2s\n");
    inst.set_master_conf(line(port, "2", "echod"));
    ASSERT_TRUE(inst.start()) << inst.log();
    const string greeting = "+OK 127.0.0.1:" + to_string(port) + " ready\r\n";

    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 2048 && rl.rlim_max >= 2048) {
        rl.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    std::vector<int> hostile;
    for (int i = 0; i < 3; ++i) hostile.push_back(connect_tcp(port));  // idle
    for (int i = 0; i < 3; ++i) hostile.push_back(connect_tcp(port));  // dripping
    int garbage = connect_tcp(port);
    send_all(garbage, string("\x01\x02\0\xff garbage without end", 24));
    int half = connect_tcp(port);
    send_all(half, "half a line");
    shutdown(half, SHUT_WR);
    std::atomic<bool> stop{false};
    std::thread dripper([&] {
        // One byte each 300 ms, for at most 30 s.
        for (int i = 0; i < 100 && !stop; ++i) {
            for (int k = 3; k < 6; ++k) (void)!send(hostile[k], "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    // A burst of a thousand connections that go away at once.
    std::vector<int> burst;
    for (int i = 0; i < 1000; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)connect(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof(sin));
        burst.push_back(fd);
    }
    EXPECT_EQ(burst.size(), 1000u);
    for (int fd : burst) close(fd);

    // The ordinary client waits its turn behind them, within 25 s.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(converse(port, greeting, 25000)) << inst.log();
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    stop = true;
    dripper.join();
    // The idle and dripping clients were told why they were cut off.
    for (int fd : hostile) {
        EXPECT_EQ(read_until(fd, "-ERR timeout\r\n", 5000), greeting + "-ERR timeout\r\n");
        close(fd);
    }
    close(garbage);
    close(half);
    EXPECT_NE(inst.count_in_log("idle timeout from"), 0) << inst.log();
    EXPECT_NE(inst.count_in_log("request timeout from"), 0) << inst.log();
    RecordProperty("ordinary_client_wait_s", to_string(waited));
}

}  // namespace
}  // namespace vorn_e2e
