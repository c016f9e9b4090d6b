// Runs test code in a forked child so that identity switches, process-wide
// parameter state and fatal exits stay out of the test process. The child's
// stderr (where diagnostics go) is collected for the parent to inspect.
#ifndef VORN_TESTS_COMMON_FORKED_CHECK_H
#define VORN_TESTS_COMMON_FORKED_CHECK_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "util/msg.h"

namespace vorn_test {

struct ChildResult {
    bool exited = false;  // exited normally (else killed by a signal)
    int status = -1;      // exit status when exited
    int signal = 0;       // signal number otherwise
    std::string output;   // everything the child wrote to stderr
};

// Runs fn in a child process; the child exits 0 when fn returns and is
// killed by SIGALRM after `timeout` seconds.
inline ChildResult run_in_child(const std::function<void()>& fn, int timeout = 30) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) < 0) {
        result.output = "pipe failed";
        return result;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        result.output = "fork failed";
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        vorn::msg_log_opened = 0;
        vorn::msg_log_fd = -1;
        vorn::msg_exit_delay = 0;
        alarm(timeout);
        fn();
        fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.output.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A sanitizer report in the child fails whatever the test expected. (A
    // leak checker that cannot run in a child with dropped ids is no report.)
    if (result.output.find("ERROR: AddressSanitizer") != std::string::npos ||
        result.output.find("ERROR: LeakSanitizer") != std::string::npos ||
        result.output.find("runtime error:") != std::string::npos) {
        result.output = "sanitizer report in child:\n" + result.output;
        return result;
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Ends the child with status 97 and a note on stderr when `cond` is false.
#define CHILD_CHECK(cond)                                                                    \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            fprintf(stderr, "CHILD_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            fflush(stderr);                                                                  \
            _exit(97);                                                                       \
        }                                                                                    \
    } while (0)

// The same for two C strings, printing both (a null pointer fails).
#define CHILD_CHECK_STREQ(a, b)                                                              \
    do {                                                                                     \
        const char* a_ = (a);                                                                \
        const char* b_ = (b);                                                                \
        if (a_ == nullptr || b_ == nullptr || strcmp(a_, b_) != 0) {                         \
            fprintf(stderr, "CHILD_CHECK_STREQ failed at %s:%d: %s = \"%s\", %s = \"%s\"\n", \
                    __FILE__, __LINE__, #a, a_ ? a_ : "(null)", #b, b_ ? b_ : "(null)");     \
            fflush(stderr);                                                                  \
            _exit(97);                                                                       \
        }                                                                                    \
    } while (0)

// A diagnostic line as msg_* writes it to stderr ends with ": <text>\n".
inline std::string msg_line(const std::string& text) { return ": " + text + "\n"; }

inline bool running_as_root() { return geteuid() == 0; }

}  // namespace vorn_test

#define SKIP_UNLESS_ROOT()                                                        \
    do {                                                                          \
        if (!vorn_test::running_as_root()) GTEST_SKIP() << "needs root: skipped"; \
    } while (0)

#endif
