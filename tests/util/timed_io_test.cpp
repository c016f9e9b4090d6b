/*
 * Exercises the timed wait, read and write calls on a connected Unix socket pair that is made
 * afresh for each test and closed after it. What one end sends decides whether the other end sees
 * data, end of file or a timeout. Descriptor numbers too large for select are tried in death
 * tests, which run in a child process because those calls end the process.
 */
#include "util/timed_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "common/msg_regex.h"
#include "util/msg.h"

using namespace vorn;
using vorn_test::msg_only;

namespace {

class TimedIoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        initStderrlog();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    }
    void TearDown() override {
        close(sv[0]);
        close(sv[1]);
    }
    int sv[2] = {-1, -1};
};

TEST_F(TimedIoTest, WaitsAndReadable) {
    // Cleared first, so ETIMEDOUT below can only come from the calls that follow.
    errno = 0;
    EXPECT_EQ(-1, read_wait(sv[0], 0));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(0, readable(sv[0]));
    EXPECT_EQ(0, write_wait(sv[0], 0));
    ASSERT_EQ(1, write(sv[1], "x", 1));
    EXPECT_EQ(0, read_wait(sv[0], 0));
    EXPECT_EQ(0, read_wait(sv[0], -1));
    EXPECT_EQ(1, readable(sv[0]));
}

TEST_F(TimedIoTest, TimedReadAndWrite) {
    char buf[16];
    errno = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, timed_read(sv[0], buf, sizeof(buf), 1, nullptr));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              900);
    EXPECT_EQ(5, timed_write(sv[1], (void*)"hello", 5, 1, nullptr));
    EXPECT_EQ(5, timed_read(sv[0], buf, sizeof(buf), 1, nullptr));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));
    // Shutting down the write side makes end of file readable at once, hence 0 and not a timeout
    // even with a limit of 0.
    shutdown(sv[1], SHUT_WR);
    EXPECT_EQ(0, timed_read(sv[0], buf, sizeof(buf), 0, nullptr));
}

TEST_F(TimedIoTest, WriteBufWritesEverything) {
    std::string big(200000, 'w');
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    std::string got;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Kills the child if the bytes never come, so waitpid in the parent cannot hang.
        alarm(10);
        char buf[8192];
        size_t total = 0;
        ssize_t n;
        while (total < big.size() && (n = read(sv[0], buf, sizeof(buf))) > 0) total += (size_t)n;
        _exit(total == big.size() ? 0 : 1);
    }
    EXPECT_EQ(0, write_buf(sv[1], big.data(), (int)big.size(), 5));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(sv[0]);
    // Keeps TearDown from closing this number a second time.
    sv[0] = -1;
    // With both copies of the peer end gone, a write raises SIGPIPE, which would kill the test
    // before write_buf could return -1.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(-1, write_buf(sv[1], "x", 1, 1));
    signal(SIGPIPE, SIG_DFL);
}

TEST_F(TimedIoTest, Doze) {
    auto start = std::chrono::steady_clock::now();
    doze(20000);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              20000);
}

TEST_F(TimedIoTest, DescriptorsBeyondSelect) {
    EXPECT_EXIT(read_wait(2000, 0), ::testing::KilledBySignal(SIGABRT),
                msg_only("descriptor 2000 does not fit FD_SETSIZE 1024"));
    // 1024 is the first number that does not fit, since the set holds 0 to 1023.
    EXPECT_EXIT(write_wait(1024, 0), ::testing::KilledBySignal(SIGABRT),
                msg_only("descriptor 1024 does not fit FD_SETSIZE 1024"));
    EXPECT_EXIT(readable(2000), ::testing::ExitedWithCode(1),
                msg_only("fd 2000 does not fit in FD_SETSIZE"));
}

}  // namespace
