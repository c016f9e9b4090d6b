// The master program: start-up, the lock file and the main loop.

#include "process/master.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/mail_conf.h"
#include "config/mail_conf_file.h"
#include "config/mail_params.h"
#include "oster/logger.h"
#include "oster/version.h"
#include "process/master_ctl.h"
#include "process/master_proto.h"
#include "process/master_stats.h"
#include "util/events.h"
#include "util/file_limit.h"
#include "util/iostuff.h"
#include "util/msg.h"
#include "util/myflock.h"
#include "util/mymalloc.h"
#include "util/stringops.h"
#include "util/vstream.h"
#include "util/vstring.h"
#include "util/watchdog.h"

namespace vorn {

// Brings the master up in a fixed order, then serves events until a signal or the exit timer ends
// it. Options and logging come first, then parameters, the lock file, the services, signals, the
// flow pipe and the status endpoint. Signal flags are acted on between two rounds of the event
// loop, so reloading and reaping run as ordinary code and not inside a handler.
MASTER_SERV* master_head;
BINHASH* master_child_table;
int master_gotsighup;
int master_gotsigchld;
int master_sig_pipe[2] = {-1, -1};
int master_flow_pipe[2] = {-1, -1};

void master_exit_event(int, char*) {
    msg_notice("master exit time has arrived");
    exit(0);
}

void master_flow_init() {
    const char* myname = "master_flow_init";
    if (pipe(master_flow_pipe) < 0) msg_fatal("%s: pipe: %m", myname);
    // An empty pipe must not stall a reader: with this mode mail_flow_get gets an error from read
    // and returns -1. The mode belongs to the open pipe end, so inherited copies share it.
    non_blocking(master_flow_pipe[0], NON_BLOCKING);
    non_blocking(master_flow_pipe[1], NON_BLOCKING);
    close_on_exec(master_flow_pipe[0], CLOSE_ON_EXEC);
    close_on_exec(master_flow_pipe[1], CLOSE_ON_EXEC);
}

void master_main(int argc, char** argv) {
    int test_lock = 0;
    int exit_time = 0;

    umask(077);
    if (getenv("MAIL_VERBOSE")) msg_verbose = 1;
    // A peer that has gone away must show up as a failed write (EPIPE), as in the status endpoint,
    // and not kill the master.
    signal(SIGPIPE, SIG_IGN);
    var_procname = mystrdup(basename(argv[0]));
    set_mail_conf_str(VAR_PROCNAME, var_procname);

    int ch;
    while ((ch = getopt(argc, argv, "+c:e:Dtv")) > 0) {
        switch (ch) {
            case 'c':
                if (setenv(CONF_ENV_PATH, optarg, 1) < 0) {
                    printf("out of memory\n");
                    exit(255);
                }
                break;
            case 'e':
                exit_time = atoi(optarg);
                break;
            case 'D':
                break;
            case 't':
                test_lock = 1;
                break;
            case 'v':
                msg_verbose++;
                break;
            default:
                printf("usage: %s [-c config_dir] [-e exit_time] [-D (debug)] [-t (test)] [-v]\n",
                       var_procname);
                exit(255);
        }
    }

    vornlog_conf_suck();
    // Brings the two verbosity settings together: a logger already at level 7 sets msg_verbose to
    // 1, otherwise a msg_verbose of exactly 1 turns level 7 on.
    if (_flog->isEnabledFor(7))
        msg_verbose = 1;
    else if (msg_verbose == 1)
        _flog->enableLogLevel(7);

    // Keep the fixed descriptors of the service processes (3 to 7) taken, so
    // that pipes and sockets made later have numbers above them and can be
    // moved into place in a child without clobbering each other.
    for (int n = 0; n < 5; n++) {
        int fd = dup(0);
        if (fd < 0) msg_fatal("dup(0): %m");
        close_on_exec(fd, CLOSE_ON_EXEC);
    }

    if (exit_time > 0) event_request_timer(master_exit_event, nullptr, exit_time);

    master_vars_init();

    if (get_file_limit() < 0) set_file_limit(INT_MAX);

    // One master per installation: the lock is held for the master's life.
    char* lock_path = concatenate(var_pid_dir, "/", var_procname, ".pid", (char*)0);
    // Opening with O_CREAT would make the file, so a test run leaves first when there is none.
    // With -t, exit status 0 means the lock is free and 1 that it could not be taken.
    if (test_lock && access(lock_path, F_OK) < 0) exit(0);
    VSTRING* why = vstring_alloc(10);
    VSTREAM* lock_fp = open_lock(lock_path, O_RDWR | O_CREAT, 0644, why);
    if (test_lock) exit(lock_fp ? 0 : 1);
    if (lock_fp == nullptr) msg_fatal("open lock file %s: %s", lock_path, vstring_str(why));
    // The pid is padded to 16 columns, so each master writes at least 17 bytes with the newline:
    // pid 1234 gets 12 leading blanks and covers a shorter or equal earlier record completely.
    vstream_fprintf(lock_fp, "%*lu\n", 16, (unsigned long)var_pid);
    if (vstream_fflush(lock_fp) != 0) msg_fatal("cannot update lock file %s: %m", lock_path);
    // Programs started by exec must not keep the lock file open after the master is gone. The
    // stream itself is never closed here, as closing it would give up the lock.
    close_on_exec(vstream_fileno(lock_fp), CLOSE_ON_EXEC);
    vstring_free(why);
    myfree(lock_path);

    master_config();
    master_sigsetup();
    master_flow_init();
    (void)master_ctl_init();
    msg_notice("daemon started -- version %s build at %s", var_server_version,
               __DATE__ " " __TIME__);

    WATCHDOG* watchdog = watchdog_create(1000, nullptr, nullptr);
    for (;;) {
        watchdog_start(watchdog);
        event_loop(-1);
        if (master_gotsigdeath) master_sigdeath_event(master_gotsigdeath);
        if (master_gotsighup) {
            msg_notice("reload configuration");
            // Cleared before the work: a SIGHUP that arrives during the reload sets the flag again
            // and leads to another reload instead of being lost. The SIGCHLD flag below follows
            // the same order.
            master_gotsighup = 0;
            master_stats_reload_begin();
            // Parameters are read again before the service table, so that master_refresh works
            // with the new values.
            master_vars_init();
            master_refresh();
            master_stats_reload_end();
        }
        if (master_gotsigchld) {
            if (msg_verbose) msg_info("got sigchld");
            master_gotsigchld = 0;
            master_reap_child();
        }
    }
}

}  // namespace vorn
