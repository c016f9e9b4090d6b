// The master's signals. Handlers only store a flag or write one byte to the
// SIGCHLD self-pipe; the event loop does the work.

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "process/master.h"
#include "util/events.h"
#include "util/iostuff.h"
#include "util/msg.h"

namespace vorn {

void master_sighup(int sig) { master_gotsighup = sig; }

void master_sigchld(int) {
    int saved_errno = errno;
    if (write(master_sig_pipe[1], "", 1) != 1) msg_warn("write to SIG_PIPE_WRITE_FD failed: %m");
    errno = saved_errno;
}

void master_sig_event(int, char*) {
    char buf[1024];
    while (read(master_sig_pipe[0], buf, sizeof(buf)) > 0) /* void */;
    master_gotsigchld = 1;
}

void master_sigdeath(int sig) {
    const char* myname = "master_sigdeath";
    struct sigaction action;
    pid_t pid = getpid();

    msg_notice("terminating on signal %d", sig);
    // Take the whole process group down, but survive our own SIGTERM long
    // enough to deliver the original signal to ourselves.
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = SIG_IGN;
    if (sigaction(SIGTERM, &action, nullptr) < 0) msg_fatal("%s: sigaction: %m", myname);
    if (kill(0, SIGTERM) < 0) msg_fatal("%s: kill process group: %m", myname);
    action.sa_handler = SIG_DFL;
    if (sigaction(sig, &action, nullptr) < 0) msg_fatal("%s: sigaction: %m", myname);
    if (kill(pid, sig) < 0) msg_fatal("%s: kill myself: %m", myname);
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
