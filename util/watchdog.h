// WATCHDOG: ends a process that stops making progress. An alarm fires every
// timeout/3 seconds; three alarms without a watchdog_pat run the action (or
// are fatal). One watchdog is current at a time; creating one stacks it on
// the previous one, destroying it restores that. Single-threaded processes
// only (it owns SIGALRM while it exists).
#ifndef VORN_UTIL_WATCHDOG_H
#define VORN_UTIL_WATCHDOG_H

namespace vorn {

struct WATCHDOG;
typedef void (*WATCHDOG_FN)(WATCHDOG* watchdog, char* context);

// A new current watchdog, not yet running. timeout/3 of 0 is a panic. With a
// null action the third missed interval is fatal ("watchdog timeout").
WATCHDOG* watchdog_create(unsigned timeout, WATCHDOG_FN action, char* context);

// Starts (restarts) the alarm; the watchdog must be current (else panic).
void watchdog_start(WATCHDOG* wp);

// Cancels the alarm; the watchdog must be current (else panic).
void watchdog_stop(WATCHDOG* wp);

// Restarts the count of missed intervals of the current watchdog, if any.
void watchdog_pat();

// Stops wp, restores the previous watchdog, alarm disposition and pending
// alarm, and frees wp.
void watchdog_destroy(WATCHDOG* wp);

}  // namespace vorn

#endif
