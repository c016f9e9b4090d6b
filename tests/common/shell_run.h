// Test helper: runs a shell command line and collects what it writes to
// stdout, for tests that drive the built programs from the outside.
#ifndef VORN_TESTS_COMMON_SHELL_RUN_H
#define VORN_TESTS_COMMON_SHELL_RUN_H

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace vorn_test {

struct ShellRun {
    bool started = false;  // the shell could be started
    int wait_status = -1;  // as pclose reports it
    std::string out;       // everything written to stdout
    // The exit status; -1 when the command was not started or did not exit
    // normally.
    int exit_status() const {
        return started && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    }
};

inline ShellRun run_shell(const std::string& line) {
    ShellRun r;
    FILE* fp = popen(line.c_str(), "r");
    if (!fp) return r;
    r.started = true;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) r.out.append(buf, n);
    r.wait_status = pclose(fp);
    return r;
}

}  // namespace vorn_test

#endif
