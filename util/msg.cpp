// Diagnostics: formatting, routing and the ending of the process.
#include "util/msg.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vorn {

int msg_verbose = 0;
int msg_log_opened = 0;
int msg_log_fd = -1;  // stderr until a program chooses a route
int msg_exiting = 0;
unsigned long msg_count = 0;
MSG_CLEANUP_FN msg_cleanup_fn = nullptr;
int msg_exit_delay = 1;
void (*msg_fatal_hook_for_testing)(int status) = nullptr;

// Defined beside the logger binding (msg_vornlog.cpp).
void msg_logger_write(int level, const char* text);

namespace {

constexpr int MSG_BUFSIZE = MSG_TEXT_MAX + 1;

// Formats into buf; longer text is cut at MSG_TEXT_MAX. Formatting that
// fails part way is done again over a zero-filled buffer, so whatever it
// produced before failing ends at a terminator. errno is left as the
// caller had it, so "%m" and the caller both see it.
void msg_format(char* buf, const char* fmt, va_list ap) {
    int saved = errno;
    va_list again;
    va_copy(again, ap);
    buf[0] = 0;
    if (vsnprintf(buf, MSG_BUFSIZE, fmt, ap) < 0) {
        memset(buf, 0, MSG_BUFSIZE);
        errno = saved;
        vsnprintf(buf, MSG_BUFSIZE, fmt, again);
    }
    va_end(again);
    errno = saved;
}

// Writes "time: text\n" to fd in one write. The buffer holds the longest
// text plus the prefix, so the text is never cut a second time.
void msg_write_line(int fd, const char* text) {
    // Room for the widest text the time format can give (any int fields),
    // so no compiler that inlines formattime here sees a cut.
    char tbuf[80];
    char line[sizeof(tbuf) + 2 + MSG_BUFSIZE + 1];
    formattime((long)time(nullptr), tbuf, sizeof(tbuf));
    size_t tl = strlen(tbuf);
    size_t xl = strnlen(text, MSG_TEXT_MAX);
    memcpy(line, tbuf, tl);
    memcpy(line + tl, ": ", 2);
    memcpy(line + tl + 2, text, xl);
    line[tl + 2 + xl] = '\n';
    writen(fd, line, (unsigned)(tl + 3 + xl));
}

void msg_route(int level, const char* text, int fd) {
    int saved = errno;
    msg_count++;
    if (msg_log_opened) {
        // No exception may leave a diagnostic call (a fatal message would
        // then end as an abort, and its text would be lost): a logger that
        // fails hands the line to the standard error instead.
        try {
            msg_logger_write(level, text);
        } catch (...) {
            msg_write_line(STDERR_FILENO, text);
        }
    } else if (fd >= 0) {
        msg_write_line(fd, text);
    } else if (fd == -1) {
        msg_write_line(STDERR_FILENO, text);
    }
    errno = saved;
}

void msg_text(int level, const char* fmt, va_list ap) {
    char buf[MSG_BUFSIZE];
    msg_format(buf, fmt, ap);
    msg_route(level, buf, msg_log_fd);
}

[[noreturn]] void msg_exit(int status) {
    if (msg_fatal_hook_for_testing) msg_fatal_hook_for_testing(status);
    if (msg_exit_delay > 0) sleep((unsigned)msg_exit_delay);
    exit(status);
}

__attribute__((constructor)) void msg_exit_delay_startup() { msg_exit_delay_init(); }

}  // namespace

void msg_exit_delay_init() {
    const char* value = getenv("VORN_MSG_EXIT_DELAY");
    msg_exit_delay = 1;
    if (value == nullptr || *value == 0) return;
    char* end;
    errno = 0;
    long n = strtol(value, &end, 10);
    if (*end == 0 && errno == 0 && n >= 0 && n <= 3600) msg_exit_delay = (int)n;
}

#define MSG_LEVEL_FN(name, level)     \
    void name(const char* fmt, ...) { \
        va_list ap;                   \
        va_start(ap, fmt);            \
        msg_text(level, fmt, ap);     \
        va_end(ap);                   \
    }

MSG_LEVEL_FN(msg_info, MSG_LEVEL_INFO)
MSG_LEVEL_FN(msg_warn, MSG_LEVEL_WARN)
MSG_LEVEL_FN(msg_error, MSG_LEVEL_ERROR)
MSG_LEVEL_FN(msg_notice, MSG_LEVEL_NOTICE)
MSG_LEVEL_FN(msg_debug, MSG_LEVEL_DEBUG)

void msg_fatal(const char* fmt, ...) {
    if (msg_exiting++ == 0) {
        va_list ap;
        va_start(ap, fmt);
        msg_text(MSG_LEVEL_FATAL, fmt, ap);
        va_end(ap);
    }
    msg_exit(1);
}

void msg_fatal_status(int status, const char* fmt, ...) {
    if (msg_exiting++ == 0) {
        va_list ap;
        va_start(ap, fmt);
        msg_text(MSG_LEVEL_FATAL, fmt, ap);
        va_end(ap);
        if (msg_cleanup_fn) msg_cleanup_fn();
    }
    msg_exit(status);
}

void msg_panic(const char* fmt, ...) {
    if (msg_exiting++ == 0) {
        va_list ap;
        va_start(ap, fmt);
        msg_text(MSG_LEVEL_PANIC, fmt, ap);
        va_end(ap);
    }
    if (msg_exit_delay > 0) sleep((unsigned)msg_exit_delay);
    abort();
}

void msg_printf(int level, const char* fmt, ...) {
    char buf[MSG_BUFSIZE];
    va_list ap;
    va_start(ap, fmt);
    msg_format(buf, fmt, ap);
    va_end(ap);
    msg_route(level, buf, -1);
}

void msg_vprintf(int level, const char* fmt, va_list ap) { msg_text(level, fmt, ap); }

MSG_CLEANUP_FN msg_cleanup(MSG_CLEANUP_FN fn) {
    MSG_CLEANUP_FN old = msg_cleanup_fn;
    msg_cleanup_fn = fn;
    return old;
}

void fprintlog(int fd, const char* fmt, ...) {
    char buf[MSG_BUFSIZE];
    va_list ap;
    va_start(ap, fmt);
    msg_format(buf, fmt, ap);
    va_end(ap);
    writen(fd, buf, (unsigned)strlen(buf));
}

int writen(int fd, const void* buf, unsigned len) {
    if (fd < 0 || buf == nullptr || len == 0) return -1;
    const char* p = (const char*)buf;
    unsigned left = len;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -3;
        }
        if (n == 0) return -3;
        p += n;
        left -= (unsigned)n;
    }
    return (int)len;
}

char* formattime(long t, char* buf, int size) {
    if (size < 1) return buf;
    memset(buf, 0, (size_t)size);
    if (t > 0) {
        time_t when = (time_t)t;
        struct tm tm;
        if (localtime_r(&when, &tm) != nullptr)
            snprintf(buf, (size_t)size, "%d/%02d/%02d_%02d:%02d:%02d", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buf;
}

static void msg_route_to(int verbose, int fd) {
    msg_log_opened = 0;
    msg_verbose = verbose;
    msg_log_fd = fd;
}

void initFilelog(int fd) { msg_route_to(0, fd); }
void initFilelogDebug(int fd) { msg_route_to(1, fd); }
void initStderrlog() { msg_route_to(0, -1); }
void initStderrlogDebug() { msg_route_to(1, -1); }
void initNolog() { msg_route_to(0, -2); }
void initNologDebug() { msg_route_to(1, -2); }

}  // namespace vorn
