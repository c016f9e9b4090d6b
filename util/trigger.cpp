// Fire-and-forget wake-up requests to local services.
#include "util/trigger.h"

#include <unistd.h>

#include "util/connect.h"
#include "util/events.h"
#include "util/iostuff.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/timed_io.h"

namespace vorn {

namespace {

// Extra seconds a service gets to close its end before the connection is
// abandoned.
int trigger_grace = 100;

struct TRIGGER {
    int fd;
    char* service;
    const char* myname;  // "inet_trigger" / "unix_trigger", for the messages
};

void trigger_event(int event, char* context) {
    TRIGGER* tp = (TRIGGER*)context;
    if (event == EVENT_TIME) msg_warn("%s: read timeout for service %s", tp->myname, tp->service);
    event_disable_readwrite(tp->fd);
    event_cancel_timer(trigger_event, context);
    if (close(tp->fd) < 0) msg_warn("%s: close %s: %m", tp->myname, tp->service);
    myfree(tp->service);
    myfree((char*)tp);
}

int trigger(const char* myname, int (*connect_fn)(const char*, int, int), const char* service,
            const char* buf, int len, int timeout) {
    if (msg_verbose > 1) msg_info("%s: service %s", myname, service);
    int fd = connect_fn(service, BLOCKING, timeout);
    if (fd < 0) {
        if (msg_verbose) msg_warn("%s: connect to %s: %m", myname, service);
        return -1;
    }
    close_on_exec(fd, CLOSE_ON_EXEC);
    TRIGGER* tp = (TRIGGER*)mymalloc(sizeof(*tp));
    tp->fd = fd;
    tp->service = mystrdup(service);
    tp->myname = myname;

    if (write_buf(fd, buf, len, timeout) < 0 || write_buf(fd, "", 1, timeout) < 0)
        if (msg_verbose) msg_warn("%s: write to %s: %m", myname, service);

    // Closing right away could lose the request before the service reads it;
    // wait in the event loop for the service to hang up instead.
    if (timeout > 0) event_request_timer(trigger_event, (char*)tp, timeout + trigger_grace);
    event_enable_read(fd, trigger_event, (char*)tp);
    return 0;
}

}  // namespace

int inet_trigger(const char* service, const char* buf, int len, int timeout) {
    return trigger("inet_trigger", inet_connect, service, buf, len, timeout);
}

int unix_trigger(const char* service, const char* buf, int len, int timeout) {
    return trigger("unix_trigger", unix_connect, service, buf, len, timeout);
}

int trigger_grace_for_testing(int seconds) {
    int old = trigger_grace;
    trigger_grace = seconds;
    return old;
}

}  // namespace vorn
