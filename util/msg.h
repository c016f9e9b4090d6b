// Diagnostics of every process: msg_info ... msg_panic format a message (cut
// at 1023 characters) and route it to the base library's logger once logging
// properties are loaded, else to a descriptor, stderr or nowhere. msg_fatal
// and msg_panic end the process after msg_exit_delay seconds. Also the small
// output helpers fprintlog, writen and formattime. Single-threaded use.
#ifndef VORN_UTIL_MSG_H
#define VORN_UTIL_MSG_H

#include <cstdarg>

namespace vorn {

// Numeric levels handed to the logger.
enum {
    MSG_LEVEL_PANIC = 2,
    MSG_LEVEL_ERROR = 3,
    MSG_LEVEL_WARN = 4,
    MSG_LEVEL_NOTICE = 5,
    MSG_LEVEL_INFO = 7,
    MSG_LEVEL_DEBUG = 7,
    MSG_LEVEL_FATAL = 8,
};

// Longest message text; longer text is cut.
constexpr int MSG_TEXT_MAX = 1023;

typedef void (*MSG_CLEANUP_FN)();

extern int msg_verbose;     // verbose level, 0 off
extern int msg_log_opened;  // non-zero: messages go to the logger
extern int msg_log_fd;      // >= 0 descriptor, -1 stderr (initial), < -1 discard
extern int msg_exiting;     // entries into msg_fatal*/msg_panic so far
// Messages issued so far, whatever their routing (discarded ones included):
// a caller that skips work it has done before can tell whether that work
// said anything.
extern unsigned long msg_count;
extern MSG_CLEANUP_FN msg_cleanup_fn;

// Seconds msg_fatal, msg_fatal_status and msg_panic sleep before ending the
// process. 1 by default; at start-up it is taken from the environment
// variable VORN_MSG_EXIT_DELAY when that holds a non-negative number.
extern int msg_exit_delay;

// Test hook, null in programs: when set, msg_fatal and msg_fatal_status call
// it with the exit status once the message is written, before the delay. A
// hook that returns lets the process end as usual; the fuzz targets throw
// from it, so that a fatal configuration error ends one input, not the run.
extern void (*msg_fatal_hook_for_testing)(int status);

// Re-reads VORN_MSG_EXIT_DELAY into msg_exit_delay (1 when the variable is
// unset or not a non-negative number). Run once automatically at start-up.
void msg_exit_delay_init();

void msg_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void msg_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void msg_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void msg_notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void msg_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Only the first of msg_fatal/msg_fatal_status/msg_panic in a process prints;
// a later one (say from inside a cleanup function) ends the process quietly.
// msg_fatal exits 1 without running the cleanup function; msg_fatal_status
// runs it and exits with status; msg_panic aborts (core dump).
[[noreturn]] void msg_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void msg_fatal_status(int status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void msg_panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Like the above at an explicit level; before logging is opened it always
// writes to stderr, whatever msg_log_fd says.
void msg_printf(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The common path: format, then route by msg_log_opened / msg_log_fd.
void msg_vprintf(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Installs the cleanup run by msg_fatal_status; null removes it. Returns the
// previous function.
MSG_CLEANUP_FN msg_cleanup(MSG_CLEANUP_FN fn);

// Formats (cut at 1023 characters) and writes the text to fd with writen.
// Write failures are not reported.
void fprintlog(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes all len bytes, retrying interrupted writes. Returns len; -1 for
// fd < 0, null buf or len 0; -3 when a write fails otherwise.
int writen(int fd, const void* buf, unsigned len);

// Clears size bytes of buf; for t > 0 writes the local time as
// "YYYY/MM/DD_hh:mm:ss" cut to size (terminator included). Returns buf.
char* formattime(long t, char* buf, int size);

// Routing. Each sets msg_log_opened to 0 and chooses msg_verbose (0, or 1
// for the Debug forms) and msg_log_fd (fd, -1 stderr, -2 nowhere).
void initFilelog(int fd);
void initFilelogDebug(int fd);
void initStderrlog();
void initStderrlogDebug();
void initNolog();
void initNologDebug();

// Load the logging properties file path into the base library's default
// hierarchy and route messages to its logger (msg_log_opened = 1;
// msg_log_fd unchanged). initVornlog sets msg_verbose to 1 when the logger
// is then enabled for level 7, else 0; initVornlogDebug enables level 7 and
// sets msg_verbose to 1. When the file cannot be read both warn and leave
// the routing and msg_verbose as they were.
void initVornlog(const char* path);
void initVornlogDebug(const char* path);

}  // namespace vorn

#endif
