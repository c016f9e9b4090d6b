// Alarm-driven watchdog.
#include "util/watchdog.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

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
    // A loop that restarts the watchdog on every pass must not pay a system
    // call per pass: a start only notes the time, and an alarm that comes
    // due less than one interval after the last start is moved to one
    // interval after it, so the process still ends three intervals after
    // its last start or pat. A stopped watchdog lets its alarm run out.
    volatile sig_atomic_t running;     // started and not stopped
    volatile sig_atomic_t armed;       // an alarm of ours is pending
    std::atomic<uint32_t> started_ms;  // monotonic clock at the last start
};

namespace {

WATCHDOG* watchdog_curr;

// Milliseconds of the monotonic clock, wrapping; differences stay right for
// 49 days.
uint32_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

void arm_ms(WATCHDOG* wp, uint64_t ms) {
    struct itimerval it = {};
    it.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    it.it_value.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
    if (it.it_value.tv_sec == 0 && it.it_value.tv_usec == 0) it.it_value.tv_usec = 1000;
    wp->armed = 1;
    setitimer(ITIMER_REAL, &it, nullptr);
}

// The watchdog exists to end a process that is stuck, so its handler acts
// directly (action or fatal) instead of setting a flag for a loop that may
// never run again.
void watchdog_event(int) {
    const char* myname = "watchdog_event";
    WATCHDOG* wp = watchdog_curr;
    if (wp == nullptr) msg_panic("%s: no instance", myname);
    wp->armed = 0;
    if (!wp->running) return;
    const uint64_t interval_ms = static_cast<uint64_t>(wp->timeout) * 1000;
    const uint32_t since_start = monotonic_ms() - wp->started_ms.load(std::memory_order_relaxed);
    if (since_start < interval_ms) {
        arm_ms(wp, interval_ms - since_start);
        return;
    }
    if (msg_verbose) msg_info("%s: %p %d", myname, (void*)wp, wp->trip_run);
    if (++(wp->trip_run) < WATCHDOG_STEPS) {
        arm_ms(wp, interval_ms);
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
    wp->running = 0;
    wp->armed = 0;
    wp->started_ms.store(0, std::memory_order_relaxed);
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
    wp->started_ms.store(monotonic_ms(), std::memory_order_relaxed);
    wp->trip_run = 0;
    wp->running = 1;
    if (!wp->armed) {
        wp->armed = 1;
        alarm(wp->timeout);
    }
    if (msg_verbose) msg_info("%s: %p", myname, (void*)wp);
}

void watchdog_stop(WATCHDOG* wp) {
    const char* myname = "watchdog_stop";
    if (wp != watchdog_curr) msg_panic("%s: wrong watchdog instance", myname);
    wp->running = 0;
    if (msg_verbose) msg_info("%s: %p", myname, (void*)wp);
}

void watchdog_pat() {
    if (watchdog_curr) watchdog_curr->trip_run = 0;
    if (msg_verbose) msg_info("%s: %p", "watchdog_pat", (void*)watchdog_curr);
}

void watchdog_destroy(WATCHDOG* wp) {
    const char* myname = "watchdog_destroy";
    watchdog_stop(wp);
    // The alarm a stopped watchdog leaves running is no one's once it goes.
    alarm(0);
    wp->armed = 0;
    watchdog_curr = wp->saved_watchdog;
    if (sigaction(SIGALRM, &wp->saved_action, nullptr) < 0)
        msg_fatal("%s: sigaction(SIGALRM): %m", myname);
    if (wp->saved_time) alarm(wp->saved_time);
    if (msg_verbose) msg_info("%s: %p", myname, (void*)wp);
    myfree((char*)wp);
}

}  // namespace vorn
