// Descriptor flags, limits, byte counts and socket pairs.
#include "util/iostuff.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "util/msg.h"

namespace vorn {

// Wraps descriptor system calls: the open-file limit, the close-on-exec and non-blocking flags,
// the unread byte count and socket pairs. The two flag setters treat a failure as fatal and return
// the previous state, while the other functions report failure as a negative result. A limit of 0
// makes open_limit a pure query.
int open_limit(int limit) {
    if (limit < 0) {
        errno = EINVAL;
        return -1;
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) return -1;
    if (limit > 0) {
        // Only the soft limit moves, never above the hard one: asking for 1024 under a hard limit
        // of 512 gives 512.
        rl.rlim_cur = ((rlim_t)limit > rl.rlim_max) ? rl.rlim_max : (rlim_t)limit;
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0) return -1;
    }
    // An unlimited or huge soft limit still has to fit the int result.
    return rl.rlim_cur > (rlim_t)INT_MAX ? INT_MAX : (int)rl.rlim_cur;
}

int close_on_exec(int fd, int on) {
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0) msg_fatal("close_on_exec: fcntl(%d): get flags: %m", fd);
    int new_flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (fcntl(fd, F_SETFD, new_flags) < 0)
        msg_fatal("fcntl: set close-on-exec flag %s: %m", on ? "on" : "off");
    return (flags & FD_CLOEXEC) != 0;
}

int non_blocking(int fd, int on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) msg_fatal("non_blocking: fcntl(%d): get flags: %m", fd);
    // Start from the current flags so that the other status flags, such as O_APPEND, keep their
    // values.
    int new_flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, new_flags) < 0)
        msg_fatal("fcntl: set non-blocking flag %s: %m", on ? "on" : "off");
    return (flags & O_NONBLOCK) != 0;
}

int peekfd(int fd) {
    int count;
    return ioctl(fd, FIONREAD, &count) < 0 ? -1 : count;
}

int sane_socketpair(int domain, int type, int protocol, int fds[2]) {
    // Filled locally so that fds is left untouched on failure.
    int pair[2];
    int ret;
    while ((ret = socketpair(domain, type, protocol, pair)) < 0 && errno == EINTR) {
        msg_warn("socketpair: %m (trying again)");
        sleep(1);
    }
    if (ret == 0) {
        fds[0] = pair[0];
        fds[1] = pair[1];
    }
    return ret;
}

int duplex_pipe(int fds[2]) { return sane_socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }

}  // namespace vorn
