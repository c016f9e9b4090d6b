// Listening sockets and accept.
#include "util/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/inet_util.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/sock_common.h"

namespace vorn {

using sock_common::close_keep_errno;

// Opens TCP and UNIX-domain listeners and takes connections from them. Both openers create a
// socket, bind it, set its blocking mode and then listen, ending the process if a step fails, so a
// returned descriptor is ready for accept. The accept wrappers share one path that folds passing
// errors into EAGAIN, which leaves a caller's loop one value to test before trying again.
int inet_listen(const char* addr, int backlog, int block_mode) {
    char* host;
    char* port;
    char* buf = inet_parse(addr, &host, &port);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = (in_port_t)find_inet_port(port, "tcp");
    sin.sin_addr.s_addr = *host ? find_inet_addr(host) : htonl(INADDR_ANY);
    myfree(buf);

    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) msg_fatal("socket: %m");
    int on = 1;
    // This has to precede bind; it lets a restarted server take the port while connections of the
    // earlier run linger in TIME_WAIT.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        // Closing must not disturb errno, because the %m in the next message still has to print
        // the setsockopt error.
        close_keep_errno(sock);
        msg_fatal("setsockopt: %m");
    }
    if (bind(sock, (struct sockaddr*)&sin, sizeof(sin)) < 0) {
        close_keep_errno(sock);
        char text[INET_ADDRSTRLEN];
        msg_fatal("bind %s port %d: %m",
                  sin.sin_addr.s_addr == htonl(INADDR_ANY)
                      ? "INADDR_ANY"
                      : inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text)),
                  ntohs(sin.sin_port));
    }
    // BLOCKING and NON_BLOCKING are 0 and 1, so block_mode serves directly as the on argument.
    non_blocking(sock, block_mode);
    if (listen(sock, backlog) < 0) {
        close_keep_errno(sock);
        msg_fatal("listen: %m");
    }
    return sock;
}

int unix_listen(const char* path, int backlog, int block_mode) {
    struct sockaddr_un sun;
    // The address is built first, before a descriptor is open or the old file at path is removed.
    sock_common::unix_address(&sun, path);

    int sock = socket(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) msg_fatal("socket: %m");
    // A stale socket from an earlier run would make bind fail.
    (void)unlink(path);
    if (bind(sock, (struct sockaddr*)&sun, sizeof(sun)) < 0) {
        close_keep_errno(sock);
        msg_fatal("bind: %s: %m", path);
    }
    // Access is controlled by the directory the socket lives in.
    if (chmod(path, 0666) < 0) {
        close_keep_errno(sock);
        msg_fatal("chmod socket %s: %m", path);
    }
    non_blocking(sock, block_mode);
    if (listen(sock, backlog) < 0) {
        close_keep_errno(sock);
        msg_fatal("listen: %m");
    }
    return sock;
}

int sane_accept(int fd, struct sockaddr* sa, int* len, int flags) {
    // Errors that say something about one pending connection (or about the
    // network at the moment), not about the listener: try again later.
    static const int transient[] = {
        EAGAIN,   ECONNREFUSED, ECONNRESET, EHOSTDOWN,   EHOSTUNREACH, EINTR,
        ENETDOWN, ENETUNREACH,  ENOTCONN,   EWOULDBLOCK, ENOBUFS,      ECONNABORTED,
    };
    socklen_t sock_len = (len && *len > 0) ? (socklen_t)*len : 0;
    int sock = accept4(fd, sa, (sa && len) ? &sock_len : nullptr, flags);
    if (sock < 0) {
        // Errors outside the table, such as EMFILE or EBADF, keep their number, so a caller can
        // tell them from a retry.
        for (int err : transient) {
            if (errno == err) {
                errno = EAGAIN;
                break;
            }
        }
        return -1;
    }
    // The kernel reports the full address length, which can exceed the size passed in if the
    // address was cut to fit.
    if (sa && len) *len = (int)sock_len;
    return sock;
}

// The peer address lands in a local and is dropped; the caller gets only the descriptor.
int inet_accept(int fd, int flags) {
    struct sockaddr_in sin;
    int len = (int)sizeof(sin);
    return sane_accept(fd, (struct sockaddr*)&sin, &len, flags);
}

int unix_accept(int fd, int flags) { return sane_accept(fd, nullptr, nullptr, flags); }

}  // namespace vorn
