// Demand-driven spawning: the master listens on a service's sockets exactly
// while the service has no available process, is below its process limit
// and is not throttled.

#include "process/master.h"
#include "util/events.h"
#include "util/msg.h"

namespace vorn {

// Switches a service's listening sockets on and off in the event loop as its processes become free
// or busy. A connection on an enabled socket leads to master_spawn; a process reporting itself
// free turns the events off, and the last free one becoming busy turns them on again if limit and
// throttling allow. The counter avail_proc and each process's avail flag must change together.
static void master_disable_events(MASTER_SERV* serv) {
    for (int n = 0; n < serv->listen_fd_count; n++)
        if (serv->listen_fd[n] >= 0) event_disable_readwrite(serv->listen_fd[n]);
}

void master_avail_event(int, char* context) {
    MASTER_SERV* serv = reinterpret_cast<MASTER_SERV*>(context);
    // A waiting connection keeps the socket readable, so while throttled the events are turned
    // off; otherwise the loop would call this again and again.
    if ((serv->flags & MASTER_SERV_THROTTLED) == 0)
        master_spawn(serv);
    else
        master_disable_events(serv);
}

void master_avail_listen(MASTER_SERV* serv) {
    const char* myname = "master_avail_listen";
    if (msg_verbose)
        msg_info("%s: avail %d total %d max %d", myname, serv->avail_proc, serv->total_proc,
                 serv->max_proc);
    // A max_proc of 0 means no limit. With max_proc 2 and no free process, a total of 1 enables
    // the events and a total of 2 does not.
    if (serv->avail_proc < 1 && (serv->max_proc == 0 || serv->total_proc < serv->max_proc) &&
        (serv->flags & MASTER_SERV_THROTTLED) == 0) {
        if (msg_verbose) msg_info("%s: enable events %s", myname, serv->name);
        for (int n = 0; n < serv->listen_fd_count; n++)
            event_enable_read(serv->listen_fd[n], master_avail_event,
                              reinterpret_cast<char*>(serv));
    }
}

void master_avail_cleanup(MASTER_SERV* serv) {
    master_delete_children(serv);
    // Comes after the children are removed, because a process leaving through master_avail_less
    // can turn the events back on.
    master_disable_events(serv);
}

void master_avail_more(MASTER_SERV* serv, MASTER_PROC* proc) {
    const char* myname = "master_avail_more";
    if (proc->avail == 1) msg_panic("%s: process already available", myname);
    serv->avail_proc++;
    proc->avail = 1;
    if (msg_verbose) {
        msg_info("%s: pid %d (%s)", myname, proc->pid, serv->name);
        msg_info("%s: disable events %s", myname, serv->name);
    }
    master_disable_events(serv);
}

void master_avail_less(MASTER_SERV* serv, MASTER_PROC* proc) {
    const char* myname = "master_avail_less";
    if (proc->avail != 1) msg_panic("%s: process not available", myname);
    serv->avail_proc--;
    proc->avail = 0;
    // Must follow the decrement, since master_avail_listen tests avail_proc: going from 1 to 0 can
    // enable the events, going from 2 to 1 cannot.
    master_avail_listen(serv);
}

}  // namespace vorn
