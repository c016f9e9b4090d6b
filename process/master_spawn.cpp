// Starting, reaping and throttling service processes.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/master.h"
#include "process/master_proto.h"
#include "process/master_stats.h"
#include "util/events.h"
#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

namespace {

// Starts service processes with fork and exec, records each in a table keyed by pid, and accounts
// for their exits. master_spawn adds the record and raises the counters; waitpid results go
// through master_reap_one to master_delete_child, which lowers them and may make the service
// listen again. A failed start throttles the service: a flag blocks further starts until a timer
// or a direct master_unthrottle call lifts it. The flag, the counters in MASTER_SERV and the
// shared child table have to agree, and several mismatches panic.
const char* pid_key(const int* pid) { return reinterpret_cast<const char*>(pid); }
const int PID_KEY_LEN = static_cast<int>(sizeof(int));

MASTER_PROC* master_find_proc(int pid) {
    if (master_child_table == nullptr) return nullptr;
    return reinterpret_cast<MASTER_PROC*>(
        binhash_find(master_child_table, pid_key(&pid), PID_KEY_LEN));
}

}  // namespace

// The caller must have checked the limit, the available processes and the throttle flag. With
// max_proc 5, a call at total_proc 5 panics, while max_proc 0 skips that test.
void master_spawn(MASTER_SERV* serv) {
    const char* myname = "master_spawn";

    if (master_child_table == nullptr) master_child_table = binhash_create(0);
    if (serv->max_proc > 0 && serv->total_proc >= serv->max_proc)
        msg_panic("%s: at process limit %d", myname, serv->total_proc);
    if (serv->avail_proc > 0) msg_panic("%s: processes available: %d", myname, serv->avail_proc);
    if (serv->flags & MASTER_SERV_THROTTLED)
        msg_panic("%s: throttled service: %s", myname, serv->path);

    // The child's own diagnostics may be lost: after the descriptor moves
    // below, the logger's file can sit under a pipe or socket. So the
    // reason of a failed exec comes back over a close-on-exec pipe, and the
    // master logs it.
    int exec_pipe[2];
    if (pipe2(exec_pipe, O_CLOEXEC) < 0) {
        msg_warn("%s: pipe: %m -- throttling", myname);
        // Not fatal: when the throttle timer ends, master_unthrottle makes the service listen
        // again.
        master_throttle(serv);
        return;
    }
    int pid = fork();
    if (pid < 0) {
        msg_warn("%s: fork: %m -- throttling", myname);
        close(exec_pipe[0]);
        close(exec_pipe[1]);
        master_throttle(serv);
        return;
    }
    if (pid == 0) {
        close(exec_pipe[0]);
        msg_cleanup(nullptr);
        // The master's watchdog alarm would survive the exec.
        alarm(0);
        // A source number must be above its target: were the source already 3, dup2 would change
        // nothing and the close after it would drop the descriptor the program needs. The copies
        // made by dup2 lack the close-on-exec flag, so they survive execvp.
        if (master_flow_pipe[0] <= MASTER_FLOW_READ)
            msg_fatal("%s: flow pipe read descriptor <= %d", myname, MASTER_FLOW_READ);
        if (dup2(master_flow_pipe[0], MASTER_FLOW_READ) < 0) msg_fatal("%s: dup2: %m", myname);
        if (close(master_flow_pipe[0]) < 0) msg_fatal("close %d: %m", master_flow_pipe[0]);
        if (master_flow_pipe[1] <= MASTER_FLOW_WRITE)
            msg_fatal("%s: flow pipe read descriptor <= %d", myname, MASTER_FLOW_WRITE);
        if (dup2(master_flow_pipe[1], MASTER_FLOW_WRITE) < 0) msg_fatal("%s: dup2: %m", myname);
        if (close(master_flow_pipe[1]) < 0) msg_fatal("close %d: %m", master_flow_pipe[1]);

        (void)close(serv->status_fd[0]);
        if (serv->status_fd[1] <= MASTER_STATUS_FD)
            msg_fatal("%s: status file descriptor collision", myname);
        if (dup2(serv->status_fd[1], MASTER_STATUS_FD) < 0)
            msg_fatal("%s: dup2 status_fd: %m", myname);
        (void)close(serv->status_fd[1]);

        // Socket n goes to 6 + n, so three sockets land on 6, 7 and 8, and the third must come
        // from 9 or higher.
        for (int n = 0; n < serv->listen_fd_count; n++) {
            if (serv->listen_fd[n] <= MASTER_LISTEN_FD + n)
                msg_fatal("%s: listen file descriptor collision", myname);
            if (dup2(serv->listen_fd[n], MASTER_LISTEN_FD + n) < 0)
                msg_fatal("%s: dup2 listen_fd %d: %m", myname, serv->listen_fd[n]);
            (void)close(serv->listen_fd[n]);
        }
        execvp(serv->path, serv->args->argv);
        int err = errno;
        if (write(exec_pipe[1], &err, sizeof(err)) == (ssize_t)sizeof(err)) _exit(1);
        msg_fatal("%s: exec %s: %m", myname, serv->path);
    }

    // End of file: the exec happened. A number: the child's errno, and the
    // child exits with status 1 (reaped and throttled as usual).
    close(exec_pipe[1]);
    // The parent's write end is closed by now; left open, it would keep read from ever seeing end
    // of file and hang the master.
    int err = 0;
    ssize_t got;
    while ((got = read(exec_pipe[0], &err, sizeof(err))) < 0 && errno == EINTR) {
    }
    close(exec_pipe[0]);
    if (got == (ssize_t)sizeof(err)) {
        errno = err;
        // No return here: the child exists and must be entered below, because master_reap_one
        // panics on a pid it cannot find.
        msg_error("%s: exec %s: %m", myname, serv->path);
    }

    if (msg_verbose) msg_info("spawn command %s; pid %d", serv->path, pid);
    MASTER_PROC* proc =
        reinterpret_cast<MASTER_PROC*>(mymalloc(static_cast<int>(sizeof(MASTER_PROC))));
    proc->pid = pid;
    proc->avail = 0;
    proc->serv = serv;
    proc->use_count = 0;
    binhash_enter(master_child_table, pid_key(&proc->pid), PID_KEY_LEN,
                  reinterpret_cast<char*>(proc));
    master_stats_spawned(proc);
    serv->total_proc++;
    // A new process counts as available until it reports otherwise.
    master_avail_more(serv, proc);
    if (serv->flags & MASTER_SERV_COND_WAKEUP) {
        serv->flags &= ~MASTER_SERV_COND_WAKEUP;
        master_wakeup_init(serv);
        if (msg_verbose) msg_info("start conditional timer for %s", serv->name);
    }
}

static void master_delete_child(MASTER_PROC* proc) {
    MASTER_SERV* serv = proc->serv;
    // Lowered before the limit test, so the freed slot counts: with max_proc 5 and 5 running, 4 <
    // 5 lets the service listen again if no process is available.
    serv->total_proc--;
    if (proc->avail == 1)
        master_avail_less(serv, proc);
    else if ((serv->max_proc == 0 || serv->total_proc < serv->max_proc) && serv->avail_proc < 1)
        master_avail_listen(serv);
    int pid = proc->pid;
    binhash_delete(master_child_table, pid_key(&pid), PID_KEY_LEN, nullptr);
    myfree(reinterpret_cast<char*>(proc));
}

// Handles the exit of one child.
static void master_reap_one(int pid, int status) {
    if (msg_verbose) msg_info("master_reap_child: pid %d", pid);
    MASTER_PROC* proc = master_find_proc(pid);
    if (proc == nullptr) msg_panic("master_reap: unknown pid: %d", pid);
    MASTER_SERV* serv = proc->serv;
    if (status != 0) {
        if (WIFEXITED(status))
            msg_warn("process %s pid %d exit status %d", serv->path, pid, WEXITSTATUS(status));
        if (WIFSIGNALED(status))
            msg_warn("process %s pid %d killed by signal %d", serv->path, pid, WTERMSIG(status));
        // A process that dies before it ever served is a broken command:
        // starting it again at once would only spin.
        if (proc->use_count == 0 && (serv->flags & MASTER_SERV_THROTTLED) == 0) {
            msg_warn("%s: bad command startup -- throttling", serv->path);
            // Done before master_delete_child, so the flag is already set if that calls
            // master_avail_listen. A child whose exec failed arrives here with exit status 1 and
            // use_count 0.
            master_throttle(serv);
        }
    }
    master_stats_reaped(proc, status);
    master_delete_child(proc);
}

// Several exits can merge into one SIGCHLD, so this loops until waitpid has no finished child
// left; WNOHANG keeps it from blocking on the running ones.
void master_reap_child() {
    int status;
    int pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) master_reap_one(pid, status);
}

void master_delete_children(MASTER_SERV* serv) {
    // Throttle first, so that nothing is started while the processes go.
    master_throttle(serv);
    if (master_child_table != nullptr) {
        BINHASH_INFO** list = binhash_list(master_child_table);
        for (BINHASH_INFO** info = list; *info != nullptr; info++) {
            MASTER_PROC* proc = reinterpret_cast<MASTER_PROC*>((*info)->value);
            if (proc->serv == serv) (void)kill(proc->pid, SIGTERM);
        }
        myfree(reinterpret_cast<char*>(list));
    }
    // Wait for them; children of other services that exit meanwhile are
    // handled as usual.
    while (serv->total_proc > 0) {
        int status;
        int pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            // Reached, for example, when no child is left to wait for though total_proc says
            // otherwise; retrying would loop forever.
            msg_panic("master_delete_children: %s: %d processes left: %m", serv->name,
                      serv->total_proc);
        }
        master_reap_one(pid, status);
    }
    // Lifts the throttle even if it was set before this call, and makes the service listen again.
    master_unthrottle(serv);
}

void master_throttle(MASTER_SERV* serv) {
    // A repeated call neither restarts the timer nor counts twice, so the first delay stands.
    if ((serv->flags & MASTER_SERV_THROTTLED) == 0) {
        serv->flags |= MASTER_SERV_THROTTLED;
        event_request_timer(master_unthrottle_wrapper, reinterpret_cast<char*>(serv),
                            serv->throttle_delay);
        if (msg_verbose) msg_info("throttling command %s", serv->path);
        master_stats_throttled(serv);
    }
}

// Serves both the timer and direct calls; the cancel matters for the latter, where a timer still
// pending would fire later.
void master_unthrottle(MASTER_SERV* serv) {
    if (serv->flags & MASTER_SERV_THROTTLED) {
        serv->flags &= ~MASTER_SERV_THROTTLED;
        event_cancel_timer(master_unthrottle_wrapper, reinterpret_cast<char*>(serv));
        if (msg_verbose) msg_info("throttle released for command %s", serv->path);
        master_stats_unthrottled(serv);
        master_avail_listen(serv);
    }
}

// The timer holds serv as a bare pointer, so a record must not be freed while it is throttled.
void master_unthrottle_wrapper(int, char* context) {
    master_unthrottle(reinterpret_cast<MASTER_SERV*>(context));
}

}  // namespace vorn
