// The select-based event loop with one-shot timers.
#include "util/events.h"

#include <sys/select.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/iostuff.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/ring.h"

namespace vorn {

namespace {

// Waits in select for descriptor readiness and timer expiry and hands both to callbacks.
// Registering a descriptor fills its slot in a table and sets its bits in the interest masks,
// while timers sit in a ring sorted by due time, so the first one alone decides how long to sleep.
// event_loop copies the masks, sleeps, runs the due timers and then the ready descriptors. This
// state is shared and unlocked, and event_present doubles as the latest clock reading against
// which timers are judged.
struct EVENT_FDTABLE {
    EVENT_NOTIFY_FN callback;
    char* context;
};

struct EVENT_TIMER {
    time_t when;
    EVENT_NOTIFY_FN callback;
    char* context;
    RING ring;  // in event_timer_head, ascending by when
};

time_t event_present;  // non-zero: the loop is initialised
int event_fdsize;
EVENT_FDTABLE* event_fdtable;
fd_set event_rmask;     // read interest
fd_set event_wmask;     // write interest
fd_set event_xmask;     // registered: read or write interest
int event_max_fd = -1;  // highest descriptor ever registered
RING event_timer_head;
// Non-zero while callbacks run, which is how event_loop notices that it was entered from one of
// them.
int event_dispatching;

// For verbose output only: the address of a callback or context as a number.
inline unsigned long addr(EVENT_NOTIFY_FN fn) {
    return (unsigned long)reinterpret_cast<uintptr_t>(fn);
}
inline unsigned long addr(const char* p) { return (unsigned long)reinterpret_cast<uintptr_t>(p); }

inline EVENT_TIMER* ring_to_timer(RING* r) { return RING_TO_APPL(r, EVENT_TIMER, ring); }

// The ring head is not a timer: when it is its own successor the ring is empty and there is
// nothing to convert.
inline EVENT_TIMER* first_timer() {
    RING* r = ring_succ(&event_timer_head);
    return r == &event_timer_head ? nullptr : ring_to_timer(r);
}

inline void event_init_once() {
    if (event_present == 0) event_init();
}

inline void check_fd(const char* myname, int fd) {
    if (fd < 0 || fd >= event_fdsize) msg_panic("%s: bad file descriptor: %d", myname, fd);
}

// Shared by the read and write variants, which differ only in mask. Since event_xmask covers both
// kinds, a descriptor registered for reading makes a write request panic: its bit is set there but
// not in event_wmask. Switching kind or callback therefore takes event_disable_readwrite first.
void event_enable(const char* myname, fd_set* mask, int fd, EVENT_NOTIFY_FN callback,
                  char* context) {
    event_init_once();
    check_fd(myname, fd);
    if (msg_verbose > 2) msg_info("%s: fd %d", myname, fd);
    if (FD_ISSET(fd, &event_xmask)) {
        EVENT_FDTABLE* fdp = event_fdtable + fd;
        if (FD_ISSET(fd, mask) && fdp->callback == callback && fdp->context == context) return;
        msg_panic("%s: fd %d: multiple I/O request", myname, fd);
    }
    FD_SET(fd, &event_xmask);
    FD_SET(fd, mask);
    event_fdtable[fd].callback = callback;
    event_fdtable[fd].context = context;
    if (event_max_fd < fd) event_max_fd = fd;
}

}  // namespace

void event_init() {
    if (event_present != 0) msg_panic("event_init: repeated call");

    // The masks are fixed select sets; open_limit(FD_SETSIZE) also lowers a
    // larger soft limit so that no descriptor we are handed can exceed them.
    if ((event_fdsize = open_limit(FD_SETSIZE)) < 0)
        msg_fatal("unable to determine open file limit");
    if (event_fdsize > FD_SETSIZE) event_fdsize = FD_SETSIZE;
    if (event_fdsize < FD_SETSIZE / 4)
        msg_warn("could allocate space for only %d open files", event_fdsize);
    event_fdtable = (EVENT_FDTABLE*)mymalloc(event_fdsize * (int)sizeof(EVENT_FDTABLE));
    for (int i = 0; i < event_fdsize; i++) {
        event_fdtable[i].callback = nullptr;
        event_fdtable[i].context = nullptr;
    }
    FD_ZERO(&event_rmask);
    FD_ZERO(&event_wmask);
    FD_ZERO(&event_xmask);
    ring_init(&event_timer_head);
    // Marks the loop as initialised, so it comes after the table, masks and ring are ready.
    time(&event_present);
    if (event_present == 0) msg_panic("event_init: unable to initialize");
}

void event_enable_read(int fd, EVENT_NOTIFY_FN callback, char* context) {
    event_enable("event_enable_read", &event_rmask, fd, callback, context);
}

void event_enable_write(int fd, EVENT_NOTIFY_FN callback, char* context) {
    event_enable("event_enable_write", &event_wmask, fd, callback, context);
}

void event_disable_readwrite(int fd) {
    const char* myname = "event_disable_readwrite";
    event_init_once();
    check_fd(myname, fd);
    if (msg_verbose > 2) msg_info("%s: fd %d", myname, fd);
    // Clearing event_xmask also stops a callback still pending in the current pass, because
    // event_loop tests it before dispatching. event_max_fd is not lowered.
    FD_CLR(fd, &event_xmask);
    FD_CLR(fd, &event_rmask);
    FD_CLR(fd, &event_wmask);
    event_fdtable[fd].callback = nullptr;
    event_fdtable[fd].context = nullptr;
}

time_t event_request_timer(EVENT_NOTIFY_FN callback, char* context, int delay) {
    const char* myname = "event_request_timer";
    event_init_once();
    if (delay < 0) msg_panic("%s: invalid delay: %d", myname, delay);

    time(&event_present);
    EVENT_TIMER* timer = nullptr;
    for (RING* r = ring_succ(&event_timer_head); r != &event_timer_head; r = ring_succ(r)) {
        EVENT_TIMER* t = ring_to_timer(r);
        if (t->callback == callback && t->context == context) {
            timer = t;
            break;
        }
    }
    if (timer != nullptr) {
        timer->when = event_present + delay;
        // The entry is reused but must leave its old place, since the new due time may belong
        // elsewhere in the sorted ring.
        ring_detach(&timer->ring);
        if (msg_verbose > 2)
            msg_info("%s: reset 0x%lx 0x%lx %d", myname, addr(callback), addr(context), delay);
    } else {
        timer = (EVENT_TIMER*)mymalloc(sizeof(EVENT_TIMER));
        timer->when = event_present + delay;
        timer->callback = callback;
        timer->context = context;
        if (msg_verbose > 2)
            msg_info("%s: set 0x%lx 0x%lx %d", myname, addr(callback), addr(context), delay);
    }

    // Before the first timer due strictly later: equal due times keep
    // request order.
    RING* r;
    // With timers due at 100, 105 and 110, a new one due at 105 stops at 110 and lands after the
    // existing 105. If none is later, r ends as the ring head, and prepending to that puts the
    // timer last.
    for (r = ring_succ(&event_timer_head); r != &event_timer_head; r = ring_succ(r))
        if (timer->when < ring_to_timer(r)->when) break;
    ring_prepend(r, &timer->ring);
    return timer->when;
}

// A timer whose callback is running has already left the ring, so cancelling it from there returns
// -1 unless it was requested again.
int event_cancel_timer(EVENT_NOTIFY_FN callback, char* context) {
    const char* myname = "event_cancel_timer";
    event_init_once();
    int time_left = -1;
    for (RING* r = ring_succ(&event_timer_head); r != &event_timer_head; r = ring_succ(r)) {
        EVENT_TIMER* t = ring_to_timer(r);
        if (t->callback == callback && t->context == context) {
            // Measured against the latest clock reading: due at 110 with event_present 107 gives
            // 3, and an overdue timer gives 0.
            time_left = (int)(t->when - event_present);
            if (time_left < 0) time_left = 0;
            ring_detach(&t->ring);
            myfree((char*)t);
            break;
        }
    }
    if (msg_verbose > 2)
        msg_info("%s: 0x%lx 0x%lx %d", myname, addr(callback), addr(context), time_left);
    return time_left;
}

void event_loop(int delay) {
    const char* myname = "event_loop";
    event_init_once();

    if (msg_verbose > 2) {
        for (RING* r = ring_succ(&event_timer_head); r != &event_timer_head; r = ring_succ(r)) {
            EVENT_TIMER* t = ring_to_timer(r);
            msg_info("%s: time left %3d for 0x%lx 0x%lx", myname, (int)(t->when - event_present),
                     addr(t->callback), addr(t->context));
        }
    }

    int select_delay;
    EVENT_TIMER* timer = first_timer();
    if (timer == nullptr) {
        select_delay = delay;
    } else {
        time(&event_present);
        time_t left = timer->when - event_present;
        if (left < 0) left = 0;
        // With the first timer 3 seconds away, a delay of 10 or -1 sleeps 3 and a delay of 2
        // sleeps 2. Without timers a negative delay stays negative, leaving tvp null so that
        // select waits indefinitely.
        select_delay = (delay < 0 || left <= delay) ? (int)left : delay;
    }
    if (msg_verbose > 2) msg_info("event_loop: select_delay %d", select_delay);

    // select overwrites its sets with the ready descriptors, so it gets copies and the
    // registrations survive.
    fd_set rmask = event_rmask;
    fd_set wmask = event_wmask;
    fd_set xmask = event_xmask;
    struct timeval tv;
    struct timeval* tvp = nullptr;
    if (select_delay >= 0) {
        tv.tv_sec = select_delay;
        tv.tv_usec = 0;
        tvp = &tv;
    }
    if (select(event_max_fd + 1, &rmask, &wmask, &xmask, tvp) < 0) {
        if (errno == EINTR) return;
        msg_fatal("event_loop: select: %m");
    }

    if (event_dispatching) msg_panic("event_loop: recursive call");
    event_dispatching = 1;

    // Timers first. A timer requested with delay 0 by one of these callbacks
    // is due at once and runs in this pass too.
    time(&event_present);
    // The first timer is fetched afresh each round because a callback may add, move or cancel
    // timers; event_request_timer also updates event_present, which this test reads.
    while ((timer = first_timer()) != nullptr && timer->when <= event_present) {
        // Detach before the call: a callback that requests the same timer again then gets a new
        // entry. Were this one still linked, the request would reuse it and the myfree below would
        // leave freed memory in the ring.
        ring_detach(&timer->ring);
        if (msg_verbose > 2)
            msg_info("%s: timer 0x%lx 0x%lx", myname, addr(timer->callback), addr(timer->context));
        timer->callback(EVENT_TIME, timer->context);
        myfree((char*)timer);
    }

    // Then descriptors; a callback may disable later descriptors or register
    // higher ones, so both the registration and the bound are re-read.
    for (int fd = 0; fd <= event_max_fd; fd++) {
        if (!FD_ISSET(fd, &event_xmask)) continue;
        EVENT_FDTABLE* fdp = event_fdtable + fd;
        // The chain gives one callback per descriptor and pass, with an exception taking
        // precedence over readiness.
        if (FD_ISSET(fd, &xmask)) {
            if (msg_verbose > 2)
                msg_info("%s: exception %d 0x%lx 0x%lx", myname, fd, addr(fdp->callback),
                         addr(fdp->context));
            fdp->callback(EVENT_XCPT, fdp->context);
        } else if (FD_ISSET(fd, &wmask)) {
            if (msg_verbose > 2)
                msg_info("%s: write %d 0x%lx 0x%lx", myname, fd, addr(fdp->callback),
                         addr(fdp->context));
            fdp->callback(EVENT_WRITE, fdp->context);
        } else if (FD_ISSET(fd, &rmask)) {
            if (msg_verbose > 2)
                msg_info("%s: read %d 0x%lx 0x%lx", myname, fd, addr(fdp->callback),
                         addr(fdp->context));
            fdp->callback(EVENT_READ, fdp->context);
        }
    }
    event_dispatching = 0;
}

}  // namespace vorn
