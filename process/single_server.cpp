// The single-server skeleton of service programs.

#include "process/single_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chat/chat_protocol.h"
#include "config/dict.h"
#include "config/dict_open.h"
#include "config/mail_conf.h"
#include "config/mail_conf_file.h"
#include "config/mail_params.h"
#include "config/timed_ipc.h"
#include "config/xcfg_params.h"
#include "oster/logger.h"
#include "process/mail_flow.h"
#include "process/master_proto.h"
#include "util/events.h"
#include "util/iostuff.h"
#include "util/listen.h"
#include "util/msg.h"
#include "util/myflock.h"
#include "util/mymalloc.h"
#include "util/safe_open.h"
#include "util/set_ugid.h"
#include "util/stringops.h"
#include "util/timed_io.h"
#include "util/vstream.h"
#include "util/vstring.h"
#include "util/watchdog.h"

namespace vorn {

namespace {

SINGLE_SERVER_FN single_server_service;
char* single_server_name;
char** single_server_argv;
void (*single_server_accept)(int, char*);
VSTREAM* single_server_lock;
MAIL_SERVER_ACCEPT_FN single_server_pre_accept;
MAIL_SERVER_EXIT_FN single_server_onexit;
int single_server_in_flow_delay;
int use_count;
int socket_count = 1;
// A connection was served and the master has not yet been told that this
// process is available again (see single_server_tell_avail).
int avail_pending;

// Writes the pending "available" record, alone or, when a connection was
// just taken, together with the "taken" record in one write: the master
// then wakes once for both and learns the same two facts in the same
// order. Returns 0, or -1 when the master is gone.
int single_server_tell(bool taken) {
    const char* myname = "master_notify";
    MASTER_STATUS stats[2];
    int count = 0;
    if (avail_pending) stats[count++] = {var_pid, MASTER_STAT_AVAIL};
    if (taken) stats[count++] = {var_pid, MASTER_STAT_TAKEN};
    avail_pending = 0;
    if (count == 0) return 0;
    const ssize_t len = static_cast<ssize_t>(count * sizeof(MASTER_STATUS));
    const bool ok = write(MASTER_STATUS_FD, stats, static_cast<size_t>(len)) == len;
    for (int i = 0; msg_verbose && i < count; i++) {
        if (ok)
            msg_info("%s: status %d", myname, stats[i].avail);
        else
            msg_info("%s: status %d: %m", myname, stats[i].avail);
    }
    return ok ? 0 : -1;
}

void single_server_abort(int, char*);

// Before the process waits, the master must know it is available: a
// connection that arrives meanwhile is then left to it, not to a new
// process. Only a connection already waiting on a listening socket (and a
// master still there) lets the record wait for the "taken" of that one.
void single_server_tell_avail(bool may_wait) {
    if (!avail_pending) return;
    if (may_wait) {
        struct pollfd fds[1 + 64];
        int nfds = 0;
        fds[nfds++] = {MASTER_STATUS_FD, POLLIN, 0};
        for (int fd = MASTER_LISTEN_FD; fd < MASTER_LISTEN_FD + socket_count && nfds < 65; fd++)
            fds[nfds++] = {fd, POLLIN, 0};
        if (poll(fds, static_cast<nfds_t>(nfds), 0) > 0 && fds[0].revents == 0) return;
    }
    if (single_server_tell(false) < 0) single_server_abort(0, nullptr);
}

[[noreturn]] void single_server_exit() {
    single_server_tell_avail(false);
    if (single_server_onexit) single_server_onexit(single_server_name, single_server_argv);
    exit(0);
}

// The master closed its end of the status pipe, or a status write failed.
void single_server_abort(int, char*) {
    if (msg_verbose) msg_info("master disconnect -- exiting");
    avail_pending = 0;
    single_server_exit();
}

void single_server_timeout(int, char*) {
    if (msg_verbose) msg_info("idle timeout -- exiting");
    single_server_exit();
}

// fd is blocking and close-on-exec: the accept call made it so.
void single_server_wakeup(int fd) {
    if (msg_verbose) msg_info("connection established");
    VSTREAM* stream = vstream_fdopen(fd, O_RDWR);
    char* tmp = concatenate(single_server_name, " socket", (char*)0);
    vstream_control(stream, VSTREAM_CTL_PATH, tmp, VSTREAM_CTL_END);
    myfree(tmp);
    timed_ipc_setup(stream);
    // A master that closed the status pipe (a reload replaces it) must not
    // cost the client already accepted: serve it, then exit.
    const bool master_gone = single_server_tell(true) < 0;
    if (single_server_in_flow_delay && mail_flow_get(1) < 0) doze(var_in_flow_delay * 1000000);
    single_server_service(stream, single_server_name, single_server_argv);
    (void)vstream_fclose(stream);
    if (master_gone) single_server_abort(0, nullptr);
    // The "available" record goes out before the process next waits, or
    // with the "taken" of a connection that is already there.
    avail_pending = 1;
    if (msg_verbose) msg_info("connection closed");
    use_count++;
    if (var_idle_limit > 0) event_request_timer(single_server_timeout, nullptr, var_idle_limit);
}

// One accept under the lock; inet and unix differ only in the accept call.
void single_server_accept_common(char* context, int (*accept_fn)(int)) {
    int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(context));
    int time_left = -1;

    if (var_idle_limit > 0) time_left = event_cancel_timer(single_server_timeout, nullptr);
    if (single_server_pre_accept) single_server_pre_accept(single_server_name, single_server_argv);
    int fd = accept_fn(listen_fd);
    int saved_errno = errno;
    if (single_server_lock != nullptr &&
        myflock(vstream_fileno(single_server_lock), MYFLOCK_STYLE_FLOCK, MYFLOCK_OP_NONE) < 0)
        msg_fatal("select unlock: %m");
    if (fd < 0) {
        errno = saved_errno;
        if (errno != EAGAIN) msg_fatal("accept connection: %m");
        if (time_left >= 0) event_request_timer(single_server_timeout, nullptr, time_left);
        return;
    }
    single_server_wakeup(fd);
}

// The new socket comes blocking and close-on-exec in the accept call itself,
// not through two flag changes after it.
int accept_inet_cloexec(int fd) { return inet_accept(fd, SOCK_CLOEXEC); }
int accept_unix_cloexec(int fd) { return unix_accept(fd, SOCK_CLOEXEC); }

void single_server_accept_inet(int, char* context) {
    single_server_accept_common(context, accept_inet_cloexec);
}

void single_server_accept_local(int, char* context) {
    single_server_accept_common(context, accept_unix_cloexec);
}

// Logging follows the verbose level: a debug-enabled logger turns verbose
// mode on, and -v or MAIL_VERBOSE turns debug logging on.
void sync_verbose_with_logger() {
    if (_flog->isEnabledFor(7))
        msg_verbose = 1;
    else if (msg_verbose == 1)
        _flog->enableLogLevel(7);
}

}  // namespace

void single_server_main(int argc, char** argv, SINGLE_SERVER_FN service, ...) {
    const char* myname = "single_server_main";
    const char* transport = "inet";
    int stream_mode = 0;
    int alone = 0;
    int zerolimit = 0;
    int unprivileged = 0;
    MAIL_SERVER_INIT_FN pre_init = pre_jail_init;
    MAIL_SERVER_INIT_FN post_init = nullptr;
    MAIL_SERVER_LOOP_FN loop = nullptr;

    // Start-up.
    char* service_base = mystrdup(basename(argv[0]));
    if (getenv("MAIL_VERBOSE")) msg_verbose = 1;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    vornlog_conf_suck();
    sync_verbose_with_logger();

    var_procname = mystrdup(basename(argv[0]));
    set_mail_conf_str("process_name", var_procname);
    if (msg_verbose) msg_info("daemon started");

    mail_conf_suck();
    mail_dict_init();

    // Options. Overrides go into the dictionary before the parameter set is
    // read, so that -o, -i and -m win over main.conf.
    opterr = 0;
    int c;
    char* service_arg = nullptr;
    while ((c = getopt(argc, argv, "+cDi:lm:n:o:s:St:uvz")) > 0) {
        switch (c) {
            case 'c':
            case 'D':
                break;
            case 'u':
                unprivileged = 1;
                break;
            case 'i':
                mail_conf_update("max_idle", optarg);
                break;
            case 'l':
                alone = 1;
                break;
            case 'm':
                mail_conf_update("max_use", optarg);
                break;
            case 'n':
                service_arg = optarg;
                break;
            case 'o': {
                char* copy = mystrdup(optarg);
                char* value = split_at(copy, '=');
                mail_conf_update(copy, value ? value : "");
                myfree(copy);
                break;
            }
            case 's':
                if (!alldig(optarg) || (socket_count = atoi(optarg)) <= 0)
                    msg_fatal("invalid socket_count: %s", optarg);
                break;
            case 'S':
                stream_mode = 1;
                break;
            case 't':
                if (strcasecmp(optarg, "inet") == 0)
                    transport = "inet";
                else if (strcasecmp(optarg, "unix") == 0)
                    transport = "unix";
                else
                    msg_fatal("unsupported transport type: %s", optarg);
                break;
            case 'v':
                msg_verbose++;
                break;
            case 'z':
                zerolimit = 1;
                break;
            default:
                msg_fatal("invalid option: %c", optopt);
        }
    }
    if (service_arg != nullptr) {
        myfree(service_base);
        service_base = mystrdup(service_arg);
    }
    // The service-specific client restrictions are named after the service.
    service_name = service_base;
    mail_params_init();

    // The (type, value) list.
    va_list ap;
    va_start(ap, service);
    int key;
    while ((key = va_arg(ap, int)) != 0) {
        switch (key) {
            case MAIL_SERVER_INT_TABLE: {
                const CONFIG_INT_TABLE* table = va_arg(ap, const CONFIG_INT_TABLE*);
                get_mail_conf_int_table(table);
                add_xcfg_params_table(1, const_cast<CONFIG_INT_TABLE*>(table));
                break;
            }
            case MAIL_SERVER_STR_TABLE: {
                const CONFIG_STR_TABLE* table = va_arg(ap, const CONFIG_STR_TABLE*);
                get_mail_conf_str_table(table);
                add_xcfg_params_table(2, const_cast<CONFIG_STR_TABLE*>(table));
                break;
            }
            case MAIL_SERVER_BOOL_TABLE: {
                const CONFIG_BOOL_TABLE* table = va_arg(ap, const CONFIG_BOOL_TABLE*);
                get_mail_conf_bool_table(table);
                add_xcfg_params_table(3, const_cast<CONFIG_BOOL_TABLE*>(table));
                break;
            }
            case MAIL_SERVER_TIME_TABLE: {
                const CONFIG_TIME_TABLE* table = va_arg(ap, const CONFIG_TIME_TABLE*);
                get_mail_conf_time_table(table);
                add_xcfg_params_table(4, const_cast<CONFIG_TIME_TABLE*>(table));
                break;
            }
            case MAIL_SERVER_PRE_INIT:
                pre_init = va_arg(ap, MAIL_SERVER_INIT_FN);
                break;
            case MAIL_SERVER_POST_INIT:
                post_init = va_arg(ap, MAIL_SERVER_INIT_FN);
                break;
            case MAIL_SERVER_LOOP:
                loop = va_arg(ap, MAIL_SERVER_LOOP_FN);
                break;
            case MAIL_SERVER_EXIT:
                single_server_onexit = va_arg(ap, MAIL_SERVER_EXIT_FN);
                break;
            case MAIL_SERVER_PRE_ACCEPT:
                single_server_pre_accept = va_arg(ap, MAIL_SERVER_ACCEPT_FN);
                break;
            case MAIL_SERVER_SOLITARY:
                if (!alone) msg_fatal("service %s requires a process limit of 1", service_base);
                break;
            case MAIL_SERVER_UNLIMITED:
                if (!zerolimit) msg_fatal("service %s requires a process limit of 0", service_base);
                break;
            case MAIL_SERVER_IN_FLOW_DELAY:
                single_server_in_flow_delay = 1;
                break;
            default:
                msg_panic("%s: unknown argument type: %d", myname, key);
        }
    }
    va_end(ap);

    // The accept lock serialises accept among the processes of one service.
    if (stream_mode == 0) {
        if (isatty(STDIN_FILENO)) msg_warn("do not run this command by hand");
        single_server_accept =
            strcmp(transport, "unix") == 0 ? single_server_accept_local : single_server_accept_inet;
        if (!alone) {
            char* lock_path = concatenate(var_pid_dir, "/", transport, ".", service_base, (char*)0);
            VSTRING* why = vstring_alloc(1);
            single_server_lock =
                safe_open(lock_path, O_CREAT | O_RDWR, 0600, nullptr, (uid_t)-1, (gid_t)-1, why);
            if (single_server_lock == nullptr)
                msg_fatal("open lock file %s: %s", lock_path, vstring_str(why));
            close_on_exec(vstream_fileno(single_server_lock), CLOSE_ON_EXEC);
            myfree(lock_path);
            vstring_free(why);
        }
    }

    single_server_service = service;
    single_server_name = service_base;
    single_server_argv = argv + optind;
    if (pre_init) pre_init(single_server_name, single_server_argv);
    // An "unprivileged" service gives up root once the privileged set-up
    // (lock file, logging, pre-init hook) is done: nothing it does for a
    // network client should run as root.
    if (unprivileged && geteuid() == 0) set_ugid(var_owner_uid, var_owner_gid);
    if (post_init) post_init(single_server_name, single_server_argv);

    // One conversation on standard input and output.
    if (stream_mode) {
        vstream_control(VSTREAM_IN, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_WRITE_FD, STDOUT_FILENO,
                        VSTREAM_CTL_END);
        service(VSTREAM_IN, single_server_name, single_server_argv);
        vstream_fflush(VSTREAM_IN);
        single_server_exit();
    }

    if (var_idle_limit > 0) event_request_timer(single_server_timeout, nullptr, var_idle_limit);
    for (int fd = MASTER_LISTEN_FD; fd < MASTER_LISTEN_FD + socket_count; fd++) {
        event_enable_read(fd, single_server_accept,
                          reinterpret_cast<char*>(static_cast<intptr_t>(fd)));
        close_on_exec(fd, CLOSE_ON_EXEC);
    }
    event_enable_read(MASTER_STATUS_FD, single_server_abort, nullptr);
    close_on_exec(MASTER_STATUS_FD, CLOSE_ON_EXEC);
    close_on_exec(MASTER_FLOW_READ, CLOSE_ON_EXEC);
    close_on_exec(MASTER_FLOW_WRITE, CLOSE_ON_EXEC);
    WATCHDOG* watchdog = watchdog_create(var_daemon_timeout, nullptr, nullptr);

    while (var_use_limit == 0 || use_count < var_use_limit) {
        // Waiting for the lock may take long: the master learns first.
        single_server_tell_avail(single_server_lock == nullptr);
        if (single_server_lock != nullptr) {
            // Waiting for the lock may take long; that is not a hang.
            watchdog_stop(watchdog);
            if (myflock(vstream_fileno(single_server_lock), MYFLOCK_STYLE_FLOCK,
                        MYFLOCK_OP_EXCLUSIVE) < 0)
                msg_fatal("select lock: %m");
        }
        watchdog_start(watchdog);
        int delay = loop ? loop(single_server_name, single_server_argv) : -1;
        event_loop(delay);
        // A table file replaced on disk: this process still reads the old
        // one (read-only tables take no lock per lookup); a fresh process
        // opens the new one.
        if (const char* table = dict_changed_name()) {
            msg_info("table %s has changed -- restarting", table);
            break;
        }
    }
    single_server_exit();
}

}  // namespace vorn
