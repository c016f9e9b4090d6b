// The status pipe of each service: processes report busy and available.

#include <unistd.h>

#include "process/master.h"
#include "process/master_proto.h"
#include "process/master_stats.h"
#include "util/events.h"
#include "util/iostuff.h"
#include "util/msg.h"

namespace vorn {

namespace {

// One complete record from the service's status pipe.
void master_status_record(MASTER_SERV* serv, const MASTER_STATUS& stat) {
    const char* myname = "master_status_event";
    if (msg_verbose) msg_info("%s: pid %d avail %d", myname, stat.pid, stat.avail);

    // A process that was reaped already may still have a record queued.
    MASTER_PROC* proc = nullptr;
    if (master_child_table != nullptr)
        proc = reinterpret_cast<MASTER_PROC*>(binhash_find(master_child_table,
                                                           reinterpret_cast<const char*>(&stat.pid),
                                                           static_cast<int>(sizeof(stat.pid))));
    if (proc == nullptr) {
        if (msg_verbose) msg_info("%s: process id not found: %d", myname, stat.pid);
        return;
    }
    if (proc->serv != serv)
        msg_panic("%s: pointer corruption: %p != %p", myname, static_cast<void*>(proc->serv),
                  static_cast<void*>(serv));
    if (stat.avail == proc->avail) return;
    switch (stat.avail) {
        case MASTER_STAT_TAKEN:
            master_stats_taken(proc);
            master_avail_less(serv, proc);
            break;
        case MASTER_STAT_AVAIL:
            proc->use_count++;
            master_avail_more(serv, proc);
            break;
        default:
            msg_warn("%s: ignoring unknown status: %d allegedly from pid: %d", myname, stat.avail,
                     stat.pid);
            break;
    }
}

}  // namespace

void master_status_event(int, char* context) {
    const char* myname = "master_status_event";
    MASTER_SERV* serv = reinterpret_cast<MASTER_SERV*>(context);
    // Records that queued up while the master was busy are taken in one
    // read and handled in order, as one read each would: a busy service
    // costs the master one wake-up per batch, not per record. Each record
    // is written in one piece by the child, so whole ones arrive.
    MASTER_STATUS stats[64];

    ssize_t n = read(serv->status_fd[0], stats, sizeof(stats));
    if (n == 0) msg_panic("%s: read EOF status", myname);
    if (n < 0) {
        msg_warn("%s: read: %m", myname);
        return;
    }
    const ssize_t whole = n / static_cast<ssize_t>(sizeof(MASTER_STATUS));
    for (ssize_t i = 0; i < whole; i++) master_status_record(serv, stats[i]);
    if (const ssize_t rest = n - whole * static_cast<ssize_t>(sizeof(MASTER_STATUS)))
        msg_warn("%s: partial status (%d bytes)", myname, static_cast<int>(rest));
}

void master_status_init(MASTER_SERV* serv) {
    const char* myname = "master_status_init";
    if (serv->status_fd[0] >= 0 || serv->status_fd[1] >= 0)
        msg_panic("%s: status events already enabled", myname);
    if (duplex_pipe(serv->status_fd) < 0) msg_fatal("pipe: %m");
    non_blocking(serv->status_fd[0], BLOCKING);
    close_on_exec(serv->status_fd[0], CLOSE_ON_EXEC);
    close_on_exec(serv->status_fd[1], CLOSE_ON_EXEC);
    event_enable_read(serv->status_fd[0], master_status_event, reinterpret_cast<char*>(serv));
}

void master_status_cleanup(MASTER_SERV* serv) {
    const char* myname = "master_status_cleanup";
    if (serv->status_fd[0] < 0 || serv->status_fd[1] < 0)
        msg_panic("%s: status events not enabled", myname);
    event_disable_readwrite(serv->status_fd[0]);
    if (close(serv->status_fd[0]) != 0)
        msg_warn("%s: close status descriptor (read side): %m", myname);
    if (close(serv->status_fd[1]) != 0)
        msg_warn("%s: close status descriptor (write side): %m", myname);
    serv->status_fd[0] = serv->status_fd[1] = -1;
}

}  // namespace vorn
