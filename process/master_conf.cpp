// Reading and reloading the service table; service lifecycle.

#include <string.h>

#include "process/master.h"
#include "process/master_stats.h"
#include "util/events.h"
#include "util/msg.h"

namespace vorn {

void master_start_service(MASTER_SERV* serv) {
    master_stats_service_new(serv);
    master_listen_init(serv);
    master_avail_listen(serv);
    master_status_init(serv);
    master_wakeup_init(serv);
}

void master_stop_service(MASTER_SERV* serv) {
    master_stats_stopping(serv);
    master_wakeup_cleanup(serv);
    master_status_cleanup(serv);
    master_avail_cleanup(serv);
    master_listen_cleanup(serv);
    master_stats_service_gone(serv);
}

// A kept service keeps its sockets and processes; processes started later
// use the new status pipe.
void master_restart_service(MASTER_SERV* serv) {
    master_wakeup_cleanup(serv);
    master_status_cleanup(serv);
    master_status_init(serv);
    master_wakeup_init(serv);
}

// After a reload the process limit may have changed under running
// processes: stop listening when the service is now at its limit (a later
// connection would otherwise spawn past it), start when it is below.
static void master_apply_limit(MASTER_SERV* serv) {
    if (serv->avail_proc > 0 || (serv->max_proc > 0 && serv->total_proc >= serv->max_proc)) {
        for (int n = 0; n < serv->listen_fd_count; n++)
            if (serv->listen_fd[n] >= 0) event_disable_readwrite(serv->listen_fd[n]);
    } else {
        master_avail_listen(serv);
    }
}

void master_config() {
    set_master_ent();
    MASTER_SERV* entry;
    while ((entry = get_master_ent()) != nullptr) {
        if (msg_verbose) print_master_ent(entry);
        MASTER_SERV* serv;
        for (serv = master_head; serv != nullptr; serv = serv->next)
            if (strcmp(serv->name, entry->name) == 0 && serv->type == entry->type) break;
        if (serv != nullptr) {
            serv->flags &= ~MASTER_SERV_MARKED;
            if (entry->flags & MASTER_SERV_COND_WAKEUP)
                serv->flags |= MASTER_SERV_COND_WAKEUP;
            else
                serv->flags &= ~MASTER_SERV_COND_WAKEUP;
            serv->wakeup = entry->wakeup;
            serv->max_proc = entry->max_proc;
            serv->throttle_delay = entry->throttle_delay;
            char* path = serv->path;
            serv->path = entry->path;
            entry->path = path;
            ARGV* args = serv->args;
            serv->args = entry->args;
            entry->args = args;
            master_restart_service(serv);
            master_apply_limit(serv);
            free_master_ent(entry);
        } else {
            entry->next = master_head;
            master_head = entry;
            master_start_service(entry);
        }
    }
    end_master_ent();
}

void master_refresh() {
    for (MASTER_SERV* serv = master_head; serv != nullptr; serv = serv->next)
        serv->flags |= MASTER_SERV_MARKED;
    master_config();
    for (MASTER_SERV** servp = &master_head; *servp != nullptr;) {
        MASTER_SERV* serv = *servp;
        if (serv->flags & MASTER_SERV_MARKED) {
            *servp = serv->next;
            master_stop_service(serv);
            free_master_ent(serv);
        } else {
            servp = &serv->next;
        }
    }
}

}  // namespace vorn
