// Tests for closefrom and the file size limit. Each runs in a child: they
// close descriptors and lower limits that the test process still needs.

#include "util/file_limit.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/forked_check.h"
#include "util/iostuff.h"

using namespace vorn;

namespace {

// Checks which descriptors closefrom() closes and how the file size limit is set, read back and
// refused. Most tests do their work in a child through run_in_child(), where CHILD_CHECK tests the
// conditions, and the parent then looks at the exit status and the captured output. is_open() asks
// for the descriptor flags, a call that fails on a closed descriptor and changes nothing on an
// open one.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(ClosefromTest, ClosesUpToFiveHundred) {
    auto r = vorn_test::run_in_child([] {
        // dup2 refuses a target at or above the soft limit, so 700 needs the limit raised first.
        CHILD_CHECK(open_limit(1024) >= 1024);
        // 499 and 500 sit on either side of the point where closefrom stops.
        int fds[] = {3, 10, 499, 500, 700};
        for (int fd : fds) CHILD_CHECK(dup2(2, fd) == fd);
        CHILD_CHECK(vorn::closefrom(3) == 0);
        CHILD_CHECK(is_open(2));
        CHILD_CHECK(!is_open(3) && !is_open(10) && !is_open(499));
        CHILD_CHECK(is_open(500) && is_open(700));
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

TEST(ClosefromTest, StopsAtALowerOpenFileLimit) {
    auto r = vorn_test::run_in_child([] {
        // Both are opened before the limit drops to 100. Lowering it does not close 150, which
        // then lies beyond the range closefrom covers.
        CHILD_CHECK(dup2(2, 50) == 50 && dup2(2, 150) == 150);
        struct rlimit rl;
        CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &rl) == 0);
        rl.rlim_cur = 100;
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
        CHILD_CHECK(vorn::closefrom(3) == 0);
        CHILD_CHECK(!is_open(50));
        CHILD_CHECK(is_open(150));
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

TEST(ClosefromTest, NegativeDescriptorIsEbadf) {
    errno = 0;
    EXPECT_EQ(vorn::closefrom(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(FileLimitTest, SetThenGet) {
    auto r = vorn_test::run_in_child([] {
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &rl) == 0);
        // An unlimited size is reported as 2147483647, the largest signed 32-bit value.
        CHILD_CHECK(get_file_limit() == 2147483647L);

        set_file_limit(100000);
        CHILD_CHECK(get_file_limit() == 100000);
        CHILD_CHECK(getrlimit(RLIMIT_FSIZE, &rl) == 0);
        // The hard limit goes down together with the soft one, so an unprivileged process cannot
        // undo the change.
        CHILD_CHECK(rl.rlim_cur == 100000 && rl.rlim_max == 100000);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.output;
}

TEST(FileLimitTest, RaisingAboveHardLimitIsFatalWithoutPrivilege) {
    SKIP_UNLESS_ROOT();
    auto r = vorn_test::run_in_child([] {
        set_file_limit(1000);
        if (setuid(65534) < 0) _exit(96);  // lose the right to raise it
        set_file_limit(2000);
    });
    // 1 is the exit status of the fatal error; 96 would mean that setuid itself had failed.
    EXPECT_TRUE(r.exited && r.status == 1) << r.output;
    EXPECT_NE(r.output.find(vorn_test::msg_line("setrlimit: Operation not permitted")),
              std::string::npos)
        << r.output;
}

}  // namespace
