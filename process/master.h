#ifndef VORN_PROCESS_MASTER_H
#define VORN_PROCESS_MASTER_H

// The master supervisor: opens every service's listening sockets, starts
// service processes on demand, reads their status records, throttles, reaps,
// wakes services up, reloads master.conf on SIGHUP and takes its process
// group down on a fatal signal. One thread, driven by the event loop; signal
// handlers only set flags or write to a self-pipe. Master process only.

#include <signal.h>

#include "process/master_ent.h"
#include "util/binhash.h"

namespace vorn {

// One service process.
struct MASTER_PROC {
    int pid;
    int avail;  // 1 while counted as available
    MASTER_SERV* serv;
    int use_count;  // times it reported itself available after a use
};

extern MASTER_SERV* master_head;     // running services, newest first
extern BINHASH* master_child_table;  // pid bytes -> MASTER_PROC*
extern int master_gotsighup;
extern int master_gotsigchld;
extern int master_sig_pipe[2];   // SIGCHLD self-pipe
extern int master_flow_pipe[2];  // flow pipe handed to every process

// The master program: never returns. Options "+c:e:Dtv".
[[noreturn]] void master_main(int argc, char** argv);

// Reads the service table, starting new services and updating kept ones.
void master_config();
// Reload: master_config, then stop and free services no longer listed.
void master_refresh();

void master_start_service(MASTER_SERV* serv);
void master_stop_service(MASTER_SERV* serv);
void master_restart_service(MASTER_SERV* serv);

// Listening sockets (fatal when an endpoint cannot be opened).
void master_listen_init(MASTER_SERV* serv);
void master_listen_cleanup(MASTER_SERV* serv);

// Demand-driven spawning.
void master_avail_listen(MASTER_SERV* serv);
void master_avail_event(int event, char* context);
void master_avail_more(MASTER_SERV* serv, MASTER_PROC* proc);
void master_avail_less(MASTER_SERV* serv, MASTER_PROC* proc);
void master_avail_cleanup(MASTER_SERV* serv);

void master_spawn(MASTER_SERV* serv);
void master_reap_child();
void master_delete_children(MASTER_SERV* serv);

// Status pipe of one service.
void master_status_init(MASTER_SERV* serv);
void master_status_event(int event, char* context);
void master_status_cleanup(MASTER_SERV* serv);

void master_throttle(MASTER_SERV* serv);
void master_unthrottle(MASTER_SERV* serv);
void master_unthrottle_wrapper(int event, char* context);

// Wakeup timers: "W" written to the service's own endpoint.
void master_wakeup_init(MASTER_SERV* serv);
void master_wakeup_timer_event(int event, char* context);
void master_wakeup_cleanup(MASTER_SERV* serv);

// Signals.
void master_sigsetup();
void master_sighup(int sig);
void master_sigchld(int sig);
void master_sig_event(int event, char* context);
void master_sigdeath(int sig);
// Set by master_sigdeath for a death signal the main loop acts on.
extern volatile sig_atomic_t master_gotsigdeath;
// The main loop's part of a death signal: the notice, then the process
// group and the master itself go. Does not return.
void master_sigdeath_event(int sig);

void master_flow_init();
void master_exit_event(int event, char* context);

}  // namespace vorn

#endif
