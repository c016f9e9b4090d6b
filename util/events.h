// The event loop: one process-wide, select-based loop over at most 1024
// descriptors, with one-shot timers keyed by (callback, context). Used by the
// master, the single-server skeleton, client streams and triggers. Owned by
// the one thread that runs it; callbacks must not call event_loop. Misuse is
// a panic; a select failure other than EINTR is fatal.
#ifndef VORN_UTIL_EVENTS_H
#define VORN_UTIL_EVENTS_H

#include <ctime>

namespace vorn {

constexpr int EVENT_READ = 1;   // descriptor readable
constexpr int EVENT_WRITE = 2;  // descriptor writable
constexpr int EVENT_XCPT = 4;   // exception condition on the descriptor
constexpr int EVENT_TIME = 8;   // timer expired

typedef void (*EVENT_NOTIFY_FN)(int event, char* context);

// Sets up the loop; every other call does so on first use. Calling it when
// the loop already exists is a panic.
void event_init();

// Registers read (write) interest. A descriptor has one interest at a time:
// registering it again with the same kind, callback and context is a no-op,
// anything else a panic ("multiple I/O request"). fd must be below the
// descriptor table size.
void event_enable_read(int fd, EVENT_NOTIFY_FN callback, char* context);
void event_enable_write(int fd, EVENT_NOTIFY_FN callback, char* context);

// Drops all interest in fd; harmless for an unregistered descriptor.
void event_disable_readwrite(int fd);

// Arms the one-shot timer (callback, context) to fire delay seconds from now,
// moving it if it exists. Timers due in the same second run in request order.
// Returns the due time. A negative delay is a panic.
time_t event_request_timer(EVENT_NOTIFY_FN callback, char* context, int delay);

// Removes the timer (callback, context); returns the seconds it had left
// (never below 0), or -1 when there is no such timer.
int event_cancel_timer(EVENT_NOTIFY_FN callback, char* context);

// One pass: waits at most delay seconds (no limit when negative, shortened to
// the first timer), runs the due timers, then at most one callback for each
// ready descriptor. An interrupted wait returns without running anything.
void event_loop(int delay);

}  // namespace vorn

#endif
