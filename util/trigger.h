// Triggers: a one-shot notification (a few bytes and a NUL) sent to a local
// service, as the master does to wake services. The connection is held open
// by the event loop until the service closes it or timeout + 100 seconds
// pass, so the caller never blocks on the service. Event-loop thread only.
#ifndef VORN_UTIL_TRIGGER_H
#define VORN_UTIL_TRIGGER_H

namespace vorn {

// Connects to service ("host:port" / a UNIX-domain path) within timeout
// seconds and writes len bytes of buf plus a NUL. 0 once the request is on
// its way (a failed write is only noted when verbose), -1 when the connect
// fails.
int inet_trigger(const char* service, const char* buf, int len, int timeout);
int unix_trigger(const char* service, const char* buf, int len, int timeout);

// Tests only: replaces the 100 seconds added to the timeout before an
// unanswered trigger is abandoned; returns the previous value.
int trigger_grace_for_testing(int seconds);

}  // namespace vorn

#endif
