// Wakeup timers: services that ask for it get a "W" on their own endpoint
// every wakeup seconds while they are not throttled.

#include "process/master.h"
#include "util/events.h"
#include "util/msg.h"
#include "util/trigger.h"

namespace vorn {

// Each run sends one trigger byte to the service and requests the next run, so init starts a
// self-renewing chain by calling the handler directly, and cleanup ends it by cancelling the
// timer.
void master_wakeup_timer_event(int, char* context) {
    const char* myname = "master_wakeup_timer_event";
    MASTER_SERV* serv = reinterpret_cast<MASTER_SERV*>(context);
    static const char wakeup = 'W';
    const int timeout = 1;

    if (serv->wakeup == 0) return;
    if ((serv->flags & MASTER_SERV_THROTTLED) == 0) {
        int status;
        switch (serv->type) {
            case MASTER_SERV_UNIX:
                status = unix_trigger(serv->name, &wakeup, sizeof(wakeup), timeout);
                break;
            case MASTER_SERV_INET:
                status = inet_trigger(serv->name, &wakeup, sizeof(wakeup), timeout);
                break;
            default:
                msg_panic("%s: unknown service type: %d", myname, serv->type);
        }
        if (status < 0) msg_warn("%s: service %s: %m", myname, serv->name);
    }
    // Requested even when the trigger failed or was skipped, so wakeups resume by themselves once
    // the throttle flag clears.
    event_request_timer(master_wakeup_timer_event, context, serv->wakeup);
}

void master_wakeup_init(MASTER_SERV* serv) {
    const char* myname = "master_wakeup_init";
    // A service with MASTER_SERV_COND_WAKEUP gets no timer from here. For the others, the direct
    // call below sends the first wakeup at once, not after one interval.
    if (serv->wakeup == 0 || (serv->flags & MASTER_SERV_COND_WAKEUP)) return;
    if (msg_verbose) msg_info("%s: service %s time %d", myname, serv->name, serv->wakeup);
    master_wakeup_timer_event(0, reinterpret_cast<char*>(serv));
}

void master_wakeup_cleanup(MASTER_SERV* serv) {
    event_cancel_timer(master_wakeup_timer_event, reinterpret_cast<char*>(serv));
}

}  // namespace vorn
