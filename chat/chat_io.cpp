// Chat line I/O: every stream failure becomes chatError/reason/quit.
#include "chat/chat_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

#include "util/msg.h"

namespace vorn {

namespace {

// Appends to buf what the stream holds, through the first delimiter (no
// delimiter when it is not a byte value) and at most limit characters, a
// buffered run at a time rather than a character at a time. Only an empty
// buffer goes through VSTREAM_GETC, whose refill reads (and flushes pending
// output) exactly as a byte-wise loop would. Terminates buf; returns the
// last character stored, or -1 when none was.
int get_run(VSTRING* buf, VSTREAM* stream, int delimiter, long limit) {
    VBUF* bp = &stream->vbuf;
    const bool delimited = delimiter >= 0 && delimiter <= 255;
    int last = -1;
    long n = 0;
    while (n < limit) {
        if (bp->cnt >= 0) {
            const int ch = VSTREAM_GETC(stream);
            if (ch == VSTREAM_EOF) break;
            VSTRING_ADDCH(buf, ch);
            last = ch;
            n++;
            if (delimited && ch == delimiter) break;
            continue;
        }
        const long avail = -static_cast<long>(bp->cnt);
        const long want = limit - n < avail ? limit - n : avail;
        const unsigned char* run = bp->ptr;
        const void* hit = delimited ? memchr(run, delimiter, static_cast<size_t>(want)) : nullptr;
        const long take = hit ? static_cast<const unsigned char*>(hit) - run + 1 : want;
        vstring_memcat(buf, reinterpret_cast<const char*>(run), static_cast<int>(take));
        bp->ptr += take;
        bp->cnt += static_cast<int>(take);
        last = run[take - 1];
        n += take;
        if (hit) break;
    }
    VSTRING_TERMINATE(buf);
    return last;
}

}  // namespace

int message_get(VSTRING* buf, VSTREAM* stream, long count) {
    if (count < 1) count = 1;
    VSTRING_RESET(buf);
    return get_run(buf, stream, -1, count);
}

int message_get_to(VSTRING* buf, VSTREAM* stream, int delimiter) {
    VSTRING_RESET(buf);
    return get_run(buf, stream, delimiter, LONG_MAX);
}

int message_get_bound(VSTRING* buf, VSTREAM* stream, int delimiter, int bound) {
    if (bound < 1) msg_panic("message_get_bound: invalid bound %d", bound);
    VSTRING_RESET(buf);
    return get_run(buf, stream, delimiter, bound);
}

void chat_timeout_setup(VSTREAM* stream, int seconds) {
    vstream_control(stream, VSTREAM_CTL_DOUBLE, VSTREAM_CTL_TIMEOUT, seconds, VSTREAM_CTL_EXCEPT,
                    VSTREAM_CTL_END);
}

namespace {

// The limits last set on each descriptor by the functions below, so that
// an unchanged stream timeout costs no system call. A descriptor's entry is
// set afresh whenever chat_socket_timeouts takes a new socket on it.
struct SocketLimits {
    std::atomic<int> recv{-1};
    std::atomic<int> send{-1};
};
SocketLimits socket_limits[FD_SETSIZE];

bool apply_limit(int fd, int option, std::atomic<int>& applied, int timeout) {
    if (timeout < 0) timeout = 0;
    if (applied.load(std::memory_order_relaxed) == timeout) return true;
    struct timeval tv = {timeout, 0};
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) < 0) return false;
    applied.store(timeout, std::memory_order_relaxed);
    return true;
}

// A socket time limit running out shows as EAGAIN: report it as the timed
// I/O does. Interrupted calls are restarted, as there.
int socket_timed_read(int fd, void* buf, unsigned len, int timeout, void*) {
    if (!apply_limit(fd, SO_RCVTIMEO, socket_limits[fd].recv, timeout)) return -1;
    for (;;) {
        ssize_t n = recv(fd, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
        return static_cast<int>(n);
    }
}

int socket_timed_write(int fd, void* buf, unsigned len, int timeout, void*) {
    if (!apply_limit(fd, SO_SNDTIMEO, socket_limits[fd].send, timeout)) return -1;
    for (;;) {
        ssize_t n = send(fd, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
        return static_cast<int>(n);
    }
}

}  // namespace

int chat_socket_timeouts(VSTREAM* stream) {
    const int fd = vstream_fileno(stream);
    if (fd < 0 || fd >= FD_SETSIZE || stream->read_fd != stream->write_fd) return -1;
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_STREAM) return -1;
    // A non-blocking socket would time out at once: it keeps the timed I/O.
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || (fl & O_NONBLOCK)) return -1;
    // Whatever an earlier socket on this descriptor had does not count.
    socket_limits[fd].recv.store(-1, std::memory_order_relaxed);
    socket_limits[fd].send.store(-1, std::memory_order_relaxed);
    if (!apply_limit(fd, SO_RCVTIMEO, socket_limits[fd].recv, stream->timeout) ||
        !apply_limit(fd, SO_SNDTIMEO, socket_limits[fd].send, stream->timeout))
        return -1;
    vstream_control(stream, VSTREAM_CTL_READ_FN, socket_timed_read, VSTREAM_CTL_WRITE_FN,
                    socket_timed_write, VSTREAM_CTL_END);
    return 0;
}

void chat_timeout_reset(VSTREAM* stream) { vstream_clearerr(stream); }

void chat_timeout_detect(ChatState* state, VSTREAM* stream) {
    if (vstream_ftimeout(stream)) {
        state->chatError = CHAT_ERR_TIMEOUT;
        state->reason.set("timeout");
        state->quit = 1;
    }
}

// A timed-out stream also carries the error flag; the timeout, already
// reported by chat_timeout_detect, is the more precise reason and stays.
static void chat_lost(ChatState* state, VSTREAM* stream, const char* what) {
    if (vstream_ftimeout(stream)) return;
    if (msg_verbose) msg_info("%s: EOF", what);
    state->chatError = CHAT_ERR_LOST;
    state->reason.set("lost connection");
    state->quit = 1;
}

// Once a read of this request has timed out or lost the connection the
// request is over: reading again would only wait out another timeout.
static int request_failed(const ChatState* state, VSTRING* buf) {
    if (state->chatError == CHAT_ERR_NONE) return 0;
    VSTRING_RESET(buf);
    VSTRING_TERMINATE(buf);
    return 1;
}

int chat_get(ChatState* state, VSTREAM* stream, VSTRING* buf, int delimiter, int bound) {
    if (state->contentLimited && state->contentLeft < 1) return -1;
    if (request_failed(state, buf)) return -1;
    chat_timeout_reset(stream);
    int ret = (bound >= 1) ? message_get_bound(buf, stream, delimiter, bound)
                           : message_get_to(buf, stream, delimiter);
    chat_timeout_detect(state, stream);
    if (state->contentLimited) state->contentLeft -= VSTRING_LEN(buf);
    if (vstream_feof(stream) || vstream_ferror(stream)) chat_lost(state, stream, "chat_get");
    return ret;
}

int chat_fgets(ChatState* state, VSTREAM* stream, VSTRING* buf, long count) {
    if (state->contentLimited && state->contentLeft < 1) return -1;
    if (request_failed(state, buf)) return -1;
    chat_timeout_reset(stream);
    int ret = message_get(buf, stream, count);
    chat_timeout_detect(state, stream);
    if (state->contentLimited) state->contentLeft -= VSTRING_LEN(buf);
    if (vstream_feof(stream) || vstream_ferror(stream)) chat_lost(state, stream, "chat_fgets");
    return ret;
}

int chat_fputs(ChatState* state, const char* data, int length, VSTREAM* stream) {
    if (length < 0) msg_panic("chat_fputs: negative todo %d", length);
    chat_timeout_reset(stream);
    int n = vbuf_write(&stream->vbuf, data, length);
    chat_timeout_detect(state, stream);
    if (n < length)
        chat_lost(state, stream, "xps_fputs");
    else
        state->responded = 1;
    return n;
}

}  // namespace vorn
