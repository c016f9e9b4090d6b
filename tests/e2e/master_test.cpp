// The real master with echod (and test scripts) on loopback ports.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "master_helper.h"
#include "oster/version.h"

namespace vorn_e2e {
namespace {

using std::to_string;

class MasterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!is_root()) GTEST_SKIP() << "the master needs root to switch to the mail owner";
    }
    // One echod line; the service field is 127.0.0.1:port.
    static std::string echod_line(int port, const std::string& max_proc,
                                  const std::string& extra = "", const std::string& wakeup = "-") {
        return "127.0.0.1:" + to_string(port) + " inet n - n " + wakeup + " " + max_proc +
               " echod" + (extra.empty() ? "" : " " + extra) + "\n";
    }
    static std::string greeting(int port) {
        return "+OK 127.0.0.1:" + to_string(port) + " ready\r\n";
    }
    // Connects and reads the greeting; -1 when none came.
    static int open_session(int port, int timeout_ms = 5000) {
        int fd = connect_tcp(port);
        if (fd < 0) return -1;
        if (read_until(fd, "\r\n", timeout_ms).find("ready\r\n") == std::string::npos) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static void quit_session(int fd) {
        send_all(fd, "QUIT\r\n");
        read_until(fd, "+OK bye\r\n", 5000);
        close(fd);
    }
    // Waits until pid is gone, reaping the orphans that come back to us.
    static bool reaped_within(int pid, int timeout_ms) {
        return wait_until(
            [&] {
                while (waitpid(-1, nullptr, WNOHANG) > 0)
                    ;
                return !process_alive(pid);
            },
            timeout_ms);
    }
    // A master.conf of one echod service on port, and the master started.
    bool start_echod(int port, const std::string& max_proc,
                     const std::vector<std::string>& args = {}) {
        inst.set_master_conf(echod_line(port, max_proc));
        return inst.start(args);
    }
    Installation inst;
};

TEST_F(MasterTest, ConnectionStartsProcessThatEchoes) {
    int port = free_port();
    ASSERT_TRUE(start_echod(port, "4")) << inst.log();
    EXPECT_TRUE(inst.children().empty());

    int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_until(fd, "\r\n", 5000), greeting(port));
    ASSERT_EQ(inst.children().size(), 1u);
    // An unprivileged service runs as the mail owner, not as root.
    struct passwd* owner = getpwnam("daemon");
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(process_uid(inst.children()[0]), static_cast<int>(owner->pw_uid));
    ASSERT_TRUE(send_all(fd, "hello world\n"));
    EXPECT_EQ(read_until(fd, "\n", 5000), "hello world\n");
    ASSERT_TRUE(send_all(fd, "QUIT\r\n"));
    EXPECT_EQ(read_until(fd, "\n", 5000), "+OK bye\r\n");
    EXPECT_EQ(read_until(fd, "never", 2000), "");  // closed by the service
    close(fd);
    EXPECT_NE(inst.count_in_log("connect from [127.0.0.1]"), 0) << inst.log();
}

TEST_F(MasterTest, ProcessLimitOneMakesSecondClientWait) {
    int port = free_port();
    ASSERT_TRUE(start_echod(port, "1")) << inst.log();

    int first = open_session(port);
    ASSERT_GE(first, 0);
    int second = connect_tcp(port);
    ASSERT_GE(second, 0);
    // The second connection sits in the listen queue: no greeting, no fork.
    EXPECT_EQ(read_until(second, "\r\n", 1500), "");
    EXPECT_EQ(inst.children().size(), 1u);
    int pid = inst.children().at(0);

    quit_session(first);
    EXPECT_EQ(read_until(second, "\r\n", 5000), greeting(port));
    EXPECT_EQ(inst.children(), std::vector<int>{pid});
    quit_session(second);

    // The waiting connection was taken straight after the first: the
    // master still learns both connections and that the process is free.
    const std::string want = "pid " + to_string(pid);
    std::string line;
    EXPECT_TRUE(wait_until(
        [&] {
            int fd = connect_unix(inst.dir + "/status/master.sock");
            if (fd < 0) return false;
            send_all(fd, "text\n");
            std::string text = read_until(fd, "\x01never", 5000);
            close(fd);
            size_t at = text.find(want);
            line = at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
            return line.find("available") != std::string::npos &&
                   line.find(" 2 connections") != std::string::npos;
        },
        5000))
        << line;
}

TEST_F(MasterTest, StartupFailureIsThrottledOnceThenRetried) {
    int port = free_port();
    // Fails the first time, then runs echod.
    inst.write_file("bin/failonce",
                    "#!/bin/sh\n"
                    "if [ -e " +
                        inst.dir + "/failed ]; then exec " + inst.bin +
                        "/echod \"$@\"; fi\n"
                        "touch " +
                        inst.dir +
                        "/failed\n"
                        "exit 3\n");
    chmod((inst.bin + "/failonce").c_str(), 0755);
    inst.set_master_conf("127.0.0.1:" + to_string(port) + " inet n - n - 4 failonce\n");
    ASSERT_TRUE(inst.start()) << inst.log();

    auto begin = std::chrono::steady_clock::now();
    int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    std::string got = read_until(fd, "\r\n", 10000);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(got, greeting(port)) << inst.log();
    // service_throttle_time is 2s; allow for the timer's whole seconds.
    EXPECT_GE(waited, 1.0);
    EXPECT_EQ(inst.count_in_log("bad command startup -- throttling"), 1) << inst.log();
    EXPECT_EQ(inst.count_in_log("exit status 3"), 1) << inst.log();
    quit_session(fd);
}

// A service program that cannot be executed: the child's fatal message
// with the system's reason reaches the log, and the child exits with
// status 1 rather than dying inside the logger.
TEST_F(MasterTest, ExecFailureReasonReachesTheLog) {
    int port = free_port();
    inst.set_master_conf("127.0.0.1:" + to_string(port) + " inet n - n - 4 no_such_program\n");
    ASSERT_TRUE(inst.start()) << inst.log();
    int fd = connect_tcp(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(wait_until([&] { return inst.count_in_log("bad command startup") == 1; }, 5000))
        << inst.log();
    close(fd);
    EXPECT_EQ(inst.count_in_log("master_spawn: exec " + inst.bin +
                                "/no_such_program: No such file or directory"),
              1)
        << inst.log();
    EXPECT_EQ(inst.count_in_log("exit status 1"), 1) << inst.log();
    EXPECT_EQ(inst.count_in_log("killed by signal"), 0) << inst.log();
}

TEST_F(MasterTest, CrashAfterServingIsNotThrottled) {
    int port = free_port();
    ASSERT_TRUE(start_echod(port, "1")) << inst.log();

    int fd = open_session(port);
    ASSERT_GE(fd, 0);
    quit_session(fd);
    // The second greeting comes after the process reported itself
    // available again, so that record is in the pipe before the crash.
    fd = open_session(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(inst.children().size(), 1u);
    int pid = inst.children()[0];
    kill(pid, SIGABRT);  // a panic while serving; sanitizers leave this signal alone
    ASSERT_TRUE(wait_until([&] { return inst.count_in_log("killed by signal 6") == 1; }, 5000))
        << inst.log();
    close(fd);

    fd = open_session(port, 2000);
    EXPECT_GE(fd, 0) << inst.log();
    if (fd >= 0) quit_session(fd);
    EXPECT_EQ(inst.count_in_log("bad command startup"), 0) << inst.log();
}

TEST_F(MasterTest, ReloadStopsRemovedServiceAndAppliesChanges) {
    int kept = free_port();
    int removed = free_port();
    int moved = free_port();
    inst.set_master_conf(echod_line(kept, "1") + echod_line(removed, "2") + to_string(moved) +
                         " unix n - n - 1 echod\n");
    ASSERT_TRUE(inst.start()) << inst.log();

    int hold = open_session(kept);
    ASSERT_GE(hold, 0);
    int gone = open_session(removed);
    ASSERT_GE(gone, 0);
    std::string unix_path = inst.dir + "/public/" + to_string(moved);
    int ufd = connect_unix(unix_path);
    ASSERT_GE(ufd, 0);
    EXPECT_NE(read_until(ufd, "\r\n", 5000).find("ready"), std::string::npos);
    quit_session(ufd);
    ASSERT_EQ(inst.children().size(), 3u);

    // Same name for the third service, but inet now: a new service.
    inst.set_master_conf(echod_line(kept, "2") + to_string(moved) + " inet n - n - 1 echod\n");
    kill(inst.master_pid, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return inst.count_in_log("reload configuration") == 1; }, 5000));

    // The removed service's process got SIGTERM and its port is closed.
    EXPECT_EQ(read_until(gone, "never", 5000), "");
    close(gone);
    EXPECT_TRUE(wait_until([&] { return connect_tcp(removed) < 0; }, 5000));
    // max_proc 2 applies at once: a second client of the kept service is
    // served while the first still holds its process.
    int second = open_session(kept, 5000);
    EXPECT_GE(second, 0) << inst.log();
    if (second >= 0) quit_session(second);
    quit_session(hold);
    // The unix socket is gone, the inet one serves.
    EXPECT_LT(connect_unix(unix_path), 0);
    int tfd = connect_tcp(moved);
    ASSERT_GE(tfd, 0);
    EXPECT_NE(read_until(tfd, "\r\n", 5000).find("ready"), std::string::npos);
    quit_session(tfd);
}

TEST_F(MasterTest, LoweredProcessLimitAppliesAtReload) {
    int port = free_port();
    ASSERT_TRUE(start_echod(port, "2")) << inst.log();
    int first = open_session(port);
    ASSERT_GE(first, 0);

    // One busy process, and now a limit of one: the next client must wait
    // instead of making the master start a process beyond the limit.
    inst.set_master_conf(echod_line(port, "1"));
    kill(inst.master_pid, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return inst.count_in_log("reload configuration") == 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int second = connect_tcp(port);
    ASSERT_GE(second, 0);
    EXPECT_EQ(read_until(second, "\r\n", 1500), "");
    EXPECT_EQ(inst.children().size(), 1u);
    EXPECT_TRUE(process_alive(inst.master_pid)) << inst.log();

    quit_session(first);
    EXPECT_EQ(read_until(second, "\r\n", 5000), greeting(port)) << inst.log();
    quit_session(second);
}

TEST_F(MasterTest, ExitTimeEndsTheMasterOnly) {
    int port = free_port();
    ASSERT_TRUE(start_echod(port, "1", {"-e", "2"})) << inst.log();
    int fd = open_session(port);
    ASSERT_GE(fd, 0);
    int pid = inst.children().at(0);
    int status = inst.wait_master(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(inst.count_in_log("master exit time has arrived"), 1) << inst.log();
    // The service process keeps its conversation.
    EXPECT_TRUE(send_all(fd, "still there\n"));
    EXPECT_EQ(read_until(fd, "\n", 5000), "still there\n");
    EXPECT_TRUE(process_alive(pid));
    quit_session(fd);
    inst.master_pid = -1;
    kill(pid, SIGKILL);
}

TEST_F(MasterTest, WakeupReachesTheService) {
    int every = free_port();
    int cond = free_port();
    std::string every_name = "127.0.0.1:" + to_string(every);
    inst.set_master_conf(echod_line(every, "1", "", "1") + echod_line(cond, "1", "-n cond", "1?"));
    ASSERT_TRUE(inst.start()) << inst.log();
    // Unconditional: at start and every second.
    EXPECT_TRUE(
        wait_until([&] { return inst.count_in_log(every_name + ": wakeup request") >= 2; }, 8000))
        << inst.log();
    // Conditional: nothing until its first process has started.
    EXPECT_EQ(inst.count_in_log("cond: wakeup request"), 0) << inst.log();
    EXPECT_EQ(inst.children().size(), 1u);
    int fd = open_session(cond);
    ASSERT_GE(fd, 0);
    quit_session(fd);
    EXPECT_TRUE(wait_until([&] { return inst.count_in_log("cond: wakeup request") >= 1; }, 5000))
        << inst.log();
}

TEST_F(MasterTest, TestModeReportsARunningMaster) {
    int port = free_port();
    inst.set_master_conf(echod_line(port, "1"));
    int pid = inst.run_master({"-t"}, true);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_TRUE(inst.start()) << inst.log();
    pid = inst.run_master({"-t"}, true);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    // A second master fails on the lock.
    pid = inst.run_master({}, true);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(inst.count_in_log("open lock file " + inst.dir +
                                "/master.pid: unable to set exclusive lock"),
              0)
        << inst.log();
}

TEST_F(MasterTest, SigtermEndsEveryChildThenTheMaster) {
    int port = free_port();
    ASSERT_TRUE(start_echod(port, "4")) << inst.log();
    int a = open_session(port);
    int b = open_session(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::vector<int> kids = inst.children();
    ASSERT_EQ(kids.size(), 2u);

    kill(inst.master_pid, SIGTERM);
    int status = inst.wait_master(10000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    inst.master_pid = -1;
    for (int pid : kids) EXPECT_TRUE(reaped_within(pid, 5000)) << pid;
    EXPECT_NE(inst.count_in_log("terminating on signal 15"), 0);
    close(a);
    close(b);
    // The start notice names the version XVER reports.
    EXPECT_EQ(inst.count_in_log(std::string("daemon started -- version ") +
                                vorn::var_server_version + " build at"),
              1)
        << inst.log();
}

TEST_F(MasterTest, ProcessExitsAfterMaxUseAndAfterMaxIdle) {
    int use_port = free_port();
    int idle_port = free_port();
    inst.set_master_conf(echod_line(use_port, "1", "-m 1") +
                         echod_line(idle_port, "1", "-o max_idle=1s"));
    ASSERT_TRUE(inst.start()) << inst.log();

    int fd = open_session(use_port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(inst.children().size(), 1u);
    int use_pid = inst.children()[0];
    quit_session(fd);
    EXPECT_TRUE(wait_until([&] { return !process_alive(use_pid); }, 5000));

    fd = open_session(idle_port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(inst.children().size(), 1u);
    int idle_pid = inst.children()[0];
    quit_session(fd);
    EXPECT_TRUE(process_alive(idle_pid));
    EXPECT_TRUE(wait_until([&] { return !process_alive(idle_pid); }, 6000));
    // Both ended normally: no exit-status warnings.
    EXPECT_EQ(inst.count_in_log("exit status"), 0) << inst.log();
}

TEST_F(MasterTest, IdleProcessExitsWhenTheMasterGoesAway) {
    int port = free_port();
    ASSERT_TRUE(start_echod(port, "1")) << inst.log();
    int fd = open_session(port);
    ASSERT_GE(fd, 0);
    quit_session(fd);
    ASSERT_EQ(inst.children().size(), 1u);
    int pid = inst.children()[0];

    kill(inst.master_pid, SIGKILL);  // no chance to take the group down
    inst.wait_master(5000);
    EXPECT_TRUE(reaped_within(pid, 5000));
}

TEST_F(MasterTest, StreamModeServesOneConversationOnAPipe) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    int pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // Nothing at 3 to 6: the stream mode must not need them.
        for (int fd = 3; fd < 64; fd++) close(fd);
        setenv("MAIL_CONFIG", inst.dir.c_str(), 1);
        if (chdir(inst.dir.c_str()) < 0) _exit(127);
        execl((inst.bin + "/echod").c_str(), "echod", "-S", (char*)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    ASSERT_TRUE(send_all(in[1], "one line\nQUIT\n"));
    close(in[1]);
    EXPECT_EQ(read_until(out[0], "bye\r\n", 5000), "+OK echod ready\r\none line\n+OK bye\r\n");
    close(out[0]);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << inst.log();
}

}  // namespace
}  // namespace vorn_e2e
