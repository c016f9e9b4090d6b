// Alarm-driven watchdog.
#include "util/watchdog.h"

#include <signal.h>
#include <unistd.h>

#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

// Missed intervals before the watchdog trips.
constexpr int WATCHDOG_STEPS = 3;

struct WATCHDOG {
    unsigned timeout;  // interval: the requested timeout / WATCHDOG_STEPS
    WATCHDOG_FN action;
    char* context;
    int trip_run;  // intervals elapsed without a pat
    WATCHDOG* saved_watchdog;
    struct sigaction saved_action;
    unsigned saved_time;  // alarm pending when this watchdog was created
};

namespace {

WATCHDOG* watchdog_curr;

// The watchdog exists to end a process that is stuck, so its handler acts
// directly (action or fatal) instead of setting a flag for a loop that may
// never run again.
void watchdog_event(int) {
    const char* myname = "watchdog_event";
    WATCHDOG* wp = watchdog_curr;
    if (wp == nullptr) msg_panic("%s: no instance", myname);
    if (msg_verbose) msg_info("%s: %p %d", myname, (void*)wp, wp->trip_run);
    if (++(wp->trip_run) < WATCHDOG_STEPS) {
        alarm(wp->timeout);
    } else if (wp->action) {
        wp->action(wp, wp->context);
    } else {
        msg_fatal("watchdog timeout");
    }
}

}  // namespace

WATCHDOG* watchdog_create(unsigned timeout, WATCHDOG_FN action, char* context) {
    const char* myname = "watchdog_create";
    if (timeout / WATCHDOG_STEPS == 0)
        msg_panic("%s: timeout %d is too small", myname, (int)timeout);

    WATCHDOG* wp = (WATCHDOG*)mymalloc(sizeof(*wp));
    wp->timeout = timeout / WATCHDOG_STEPS;
    wp->action = action;
    wp->context = context;
    wp->trip_run = 0;
    wp->saved_watchdog = watchdog_curr;
    wp->saved_time = alarm(0);

    struct sigaction sig_action;
    sigemptyset(&sig_action.sa_mask);
    sig_action.sa_flags = SA_RESTART;
    sig_action.sa_handler = watchdog_event;
    if (sigaction(SIGALRM, &sig_action, &wp->saved_action) < 0)
        msg_fatal("%s: sigaction(SIGALRM): %m", myname);
    if (msg_verbose) msg_info("%s: %p %d", myname, (void*)wp, (int)timeout);
    return watchdog_curr = wp;
}

void watchdog_start(WATCHDOG* wp) {
    const char* myname = "watchdog_start";
    if (wp != watchdog_curr) msg_panic("%s: wrong watchdog instance", myname);
    wp->trip_run = 0;
    alarm(wp->timeout);
    if (msg_verbose) msg_info("%s: %p", myname, (void*)wp);
}

void watchdog_stop(WATCHDOG* wp) {
    const char* myname = "watchdog_stop";
    if (wp != watchdog_curr) msg_panic("%s: wrong watchdog instance", myname);
    alarm(0);
    if (msg_verbose) msg_info("%s: %p", myname, (void*)wp);
}

void watchdog_pat() {
    if (watchdog_curr) watchdog_curr->trip_run = 0;
    if (msg_verbose) msg_info("%s: %p", "watchdog_pat", (void*)watchdog_curr);
}

void watchdog_destroy(WATCHDOG* wp) {
    const char* myname = "watchdog_destroy";
    watchdog_stop(wp);
    watchdog_curr = wp->saved_watchdog;
    if (sigaction(SIGALRM, &wp->saved_action, nullptr) < 0)
        msg_fatal("%s: sigaction(SIGALRM): %m", myname);
    if (wp->saved_time) alarm(wp->saved_time);
    if (msg_verbose) msg_info("%s: %p", myname, (void*)wp);
    myfree((char*)wp);
}

}  // namespace vorn
