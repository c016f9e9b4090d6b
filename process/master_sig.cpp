// The master's signals. Handlers only store a flag or write one byte to the
// self-pipe; the main loop does the work. The one exception is a fault
// (SIGILL, SIGBUS, SIGSEGV), which cannot wait for the loop: its handler
// ends the master with async-signal-safe calls only.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "process/master.h"
#include "util/events.h"
#include "util/iostuff.h"
#include "util/msg.h"

namespace vorn {

volatile sig_atomic_t master_gotsigdeath;

// Handlers use only async-signal-safe calls: no logger, no allocation. What
// they must say goes out with a plain write on the standard error.
static void sig_write(const char* text) { (void)!write(2, text, strlen(text)); }

static void sig_write_num(long n) {
    char buf[24];
    char* cp = buf + sizeof(buf);
    *--cp = 0;
    bool neg = n < 0;
    unsigned long u = neg ? -(unsigned long)n : (unsigned long)n;
    do {
        *--cp = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg) *--cp = '-';
    sig_write(cp);
}

// A failure inside a handler: say so plainly and end, as msg_fatal would.
[[noreturn]] static void sig_fail(const char* what) {
    int err = errno;
    sig_write(what);
    sig_write(": errno ");
    sig_write_num(err);
    sig_write("\n");
    _exit(1);
}

void master_sighup(int sig) { master_gotsighup = sig; }

void master_sigchld(int) {
    int saved_errno = errno;
    if (write(master_sig_pipe[1], "", 1) != 1) {
        sig_write("write to SIG_PIPE_WRITE_FD failed: errno ");
        sig_write_num(errno);
        sig_write("\n");
    }
    errno = saved_errno;
}

void master_sig_event(int, char*) {
    char buf[1024];
    while (read(master_sig_pipe[0], buf, sizeof(buf)) > 0) /* void */
        ;
    master_gotsigchld = 1;
}

// Takes the whole process group down, surviving our own SIGTERM long enough
// to die of the original signal. Async-signal-safe; `fail` reports a failed
// step (msg_fatal from the main loop, a plain write from a handler).
static void master_die(int sig, void (*fail)(const char*)) {
    struct sigaction action;
    pid_t pid = getpid();
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = SIG_IGN;
    if (sigaction(SIGTERM, &action, nullptr) < 0) fail("master_sigdeath: sigaction");
    if (kill(0, SIGTERM) < 0) fail("master_sigdeath: kill process group");
    action.sa_handler = SIG_DFL;
    if (sigaction(sig, &action, nullptr) < 0) fail("master_sigdeath: sigaction");
    if (kill(pid, sig) < 0) fail("master_sigdeath: kill myself");
}

static void main_loop_fail(const char* what) { msg_fatal("%s: %m", what); }

void master_sigdeath(int sig) {
    // A fault cannot be returned from (the instruction would fault again),
    // and the main loop may be what broke: note it plainly and die here.
    if (sig == SIGILL || sig == SIGBUS || sig == SIGSEGV || master_sig_pipe[1] < 0) {
        sig_write("terminating on signal ");
        sig_write_num(sig);
        sig_write("\n");
        master_die(sig, sig_fail);
        return;
    }
    // Anything else is handled by the main loop, which may log.
    int saved_errno = errno;
    master_gotsigdeath = sig;
    (void)!write(master_sig_pipe[1], "", 1);
    errno = saved_errno;
}

void master_sigdeath_event(int sig) {
    msg_notice("terminating on signal %d", sig);
    master_die(sig, main_loop_fail);
}

void master_sigsetup() {
    const char* myname = "master_sigsetup";
    static const int sigs[] = {SIGINT, SIGQUIT, SIGILL, SIGBUS, SIGSEGV, SIGTERM};
    struct sigaction action;

    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = master_sigdeath;
    for (int sig : sigs)
        if (sigaction(sig, &action, nullptr) < 0) msg_fatal("%s: sigaction(%d): %m", myname, sig);

    if (pipe(master_sig_pipe) < 0) msg_fatal("pipe: %m");
    non_blocking(master_sig_pipe[0], NON_BLOCKING);
    non_blocking(master_sig_pipe[1], NON_BLOCKING);
    close_on_exec(master_sig_pipe[0], CLOSE_ON_EXEC);
    close_on_exec(master_sig_pipe[1], CLOSE_ON_EXEC);
    event_enable_read(master_sig_pipe[0], master_sig_event, nullptr);

    action.sa_handler = master_sighup;
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGHUP, &action, nullptr) < 0) msg_fatal("%s: sigaction(%d): %m", myname, SIGHUP);

    action.sa_handler = master_sigchld;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &action, nullptr) < 0)
        msg_fatal("%s: sigaction(%d): %m", myname, SIGCHLD);
}

}  // namespace vorn
