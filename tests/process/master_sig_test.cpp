// The master's signal handlers do only async-signal-safe work: a death
// signal is left to the main loop, a fault is noted with a plain write.
// Each case runs in a child in a process group of its own, since the death
// path signals the whole group.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/forked_check.h"
#include "process/master.h"
#include "util/msg.h"

namespace {

using namespace vorn;

// Routes the diagnostics to a file of their own, so that what the logger
// wrote and what a handler wrote to stderr can be told apart.
int route_log_to_file() {
    char path[] = "/tmp/vorn_sig_log_XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    msg_log_fd = fd;
    msg_log_opened = 0;
    return fd;
}

std::string log_text(int fd) {
    std::string out;
    char buf[1024];
    ssize_t n;
    for (off_t off = 0; (n = pread(fd, buf, sizeof(buf), off)) > 0; off += n)
        out.append(buf, (size_t)n);
    return out;
}

TEST(MasterSig, DeathSignalIsLeftToTheMainLoop) {
    vorn_test::ChildResult r = vorn_test::run_in_child(
        [] {
            setpgid(0, 0);
            int log = route_log_to_file();
            master_sigsetup();
            kill(getpid(), SIGTERM);
            // Still alive: the handler only noted the signal and woke the loop.
            CHILD_CHECK(master_gotsigdeath == SIGTERM);
            char byte;
            CHILD_CHECK(read(master_sig_pipe[0], &byte, 1) == 1);
            CHILD_CHECK(log_text(log).empty());
            (void)!write(2, "handler returned\n", 17);
            // The loop's part logs and takes the group down.
            master_sigdeath_event(master_gotsigdeath);
        },
        10);
    EXPECT_FALSE(r.exited) << r.output;
    EXPECT_EQ(r.signal, SIGTERM) << r.output;
    EXPECT_EQ(r.output, "handler returned\n");
}

TEST(MasterSig, FaultIsNotedWithAPlainWrite) {
    vorn_test::ChildResult r = vorn_test::run_in_child(
        [] {
            setpgid(0, 0);
            // The notice must not come through the logger: stderr only.
            route_log_to_file();
            master_sigsetup();
            kill(getpid(), SIGSEGV);
            _exit(3);  // not reached
        },
        10);
    EXPECT_FALSE(r.exited) << r.output;
    EXPECT_EQ(r.signal, SIGSEGV) << r.output;
    EXPECT_EQ(r.output, "terminating on signal 11\n");
}

}  // namespace
