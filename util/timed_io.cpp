// select-based waits and the default stream read/write functions.
#include "util/timed_io.h"

#include <sys/select.h>
#include <unistd.h>

#include <cerrno>

#include "util/msg.h"

namespace vorn {

namespace {

// Waits for descriptors with select and moves bytes with read and write, restarting calls that a
// signal interrupts. fd_wait does the waiting for read_wait, write_wait and timed_transfer, while
// readable polls by itself with a zero timeout. timed_transfer makes one successful transfer at
// most and may return a short count; write_buf loops until the whole buffer is written.
enum WaitKind { WAIT_READ, WAIT_WRITE };

int fd_wait(int fd, int timeout, WaitKind kind) {
    const char* myname = kind == WAIT_READ ? "read_wait" : "write_wait";
    // Checked before FD_SET, which would write outside the fd_set for such a descriptor.
    if (fd >= FD_SETSIZE) msg_panic("descriptor %d does not fit FD_SETSIZE %d", fd, FD_SETSIZE);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        // Sets and timeout are rebuilt on every pass because select modifies them.
        fd_set ready, except;
        FD_ZERO(&ready);
        FD_ZERO(&except);
        FD_SET(fd, &ready);
        FD_SET(fd, &except);
        struct timeval tv;
        struct timeval* tp = nullptr;
        if (timeout >= 0) {
            tv.tv_sec = timeout;
            tv.tv_usec = 0;
            tp = &tv;
        }
        int n = kind == WAIT_READ ? select(fd + 1, &ready, nullptr, &except, tp)
                                  : select(fd + 1, nullptr, &ready, &except, tp);
        if (n < 0) {
            if (errno == EINTR) continue;
            msg_fatal("%s: select(%d): %m", myname, fd);
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        // Either set counts as ready, so an exception also ends the wait with 0 and the following
        // read or write reports the condition.
        return 0;
    }
}

}  // namespace

int read_wait(int fd, int timeout) { return fd_wait(fd, timeout, WAIT_READ); }

int write_wait(int fd, int timeout) { return fd_wait(fd, timeout, WAIT_WRITE); }

int readable(int fd) {
    if (fd >= FD_SETSIZE || fd < 0) msg_fatal("fd %d does not fit in FD_SETSIZE", fd);
    for (;;) {
        fd_set ready, except;
        FD_ZERO(&ready);
        FD_ZERO(&except);
        FD_SET(fd, &ready);
        FD_SET(fd, &except);
        struct timeval tv = {0, 0};
        if (select(fd + 1, &ready, nullptr, &except, &tv) < 0) {
            if (errno == EINTR) continue;
            msg_fatal("readable: select(%d): %m", fd);
        }
        // Unlike fd_wait, a descriptor with only an exception pending yields 0.
        return FD_ISSET(fd, &ready) ? 1 : 0;
    }
}

namespace {

// One read or write with the wait and retry policy of the default stream
// I/O. An interrupted system call is restarted: a signal handler that only
// sets a flag must not turn into a stream error.
int timed_transfer(int fd, void* buf, unsigned len, int timeout, WaitKind kind) {
    for (;;) {
        // A timeout of 0 or less skips the wait, so the system call itself blocks or fails
        // according to the descriptor's mode.
        if (timeout > 0 && fd_wait(fd, timeout, kind) < 0) return -1;
        ssize_t ret = kind == WAIT_READ ? read(fd, buf, len) : write(fd, buf, len);
        // Without a timeout, EAGAIN goes back to the caller as -1.
        if (ret < 0 && timeout > 0 && errno == EAGAIN) {
            if (kind == WAIT_READ) {
                msg_warn("read() returns EAGAIN on a readable file descriptor!");
                msg_warn("pausing to avoid going into a tight select/read loop!");
            } else {
                msg_warn("write() returns EAGAIN on a writable file descriptor!");
                msg_warn("pausing to avoid going into a tight select/write loop!");
            }
            sleep(1);
            continue;
        }
        if (ret < 0 && errno == EINTR) continue;
        return (int)ret;
    }
}

}  // namespace

int timed_read(int fd, void* buf, unsigned len, int timeout, void*) {
    return timed_transfer(fd, buf, len, timeout, WAIT_READ);
}

int timed_write(int fd, void* buf, unsigned len, int timeout, void*) {
    return timed_transfer(fd, buf, len, timeout, WAIT_WRITE);
}

int write_buf(int fd, const char* buf, int len, int timeout) {
    while (len > 0) {
        if (timeout > 0 && write_wait(fd, timeout) < 0) return -1;
        ssize_t count = write(fd, buf, (size_t)len);
        if (count < 0) {
            // After EAGAIN the loop returns to write_wait; with no timeout there is no wait to
            // pace it, so that case fails instead.
            if ((errno == EAGAIN && timeout > 0) || errno == EINTR) continue;
            return -1;
        }
        if (count == 0) msg_fatal("write returned 0");
        // A short write advances past what was taken: 10 bytes with 4 written leaves 6 for the
        // next pass.
        buf += count;
        len -= (int)count;
    }
    return 0;
}

void doze(unsigned usec) {
    struct timeval tv;
    // Split because tv_usec must stay below one million: 2500000 becomes 2 seconds and 500000
    // microseconds.
    tv.tv_sec = usec / 1000000;
    tv.tv_usec = usec % 1000000;
    // Linux select leaves the time not slept in tv, so a restart sleeps the rest.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0) {
        if (errno != EINTR) msg_fatal("doze: select: %m");
    }
}

}  // namespace vorn
