// Outgoing TCP and UNIX-domain connections with optional timeouts.
#include "util/connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/inet_util.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/sock_common.h"
#include "util/timed_io.h"

namespace vorn {

namespace {

using sock_common::close_keep_errno;

// Pending error of a socket whose connect has completed: 0, or -1 with errno.
int socket_error(int fd) {
    int err = 0;
    socklen_t err_len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) < 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

// Connects sock (already created) as inet_connect/unix_connect describe;
// closes it on failure.
int connect_socket(int sock, struct sockaddr* sa, int len, int block_mode, int timeout) {
    if (timeout > 0) {
        non_blocking(sock, NON_BLOCKING);
        if (timed_connect(sock, sa, len, timeout) < 0) {
            close_keep_errno(sock);
            return -1;
        }
        if (block_mode != NON_BLOCKING) non_blocking(sock, block_mode);
        return sock;
    }
    non_blocking(sock, block_mode);
    if (sane_connect(sock, sa, len) < 0 && errno != EINPROGRESS) {
        close_keep_errno(sock);
        return -1;
    }
    return sock;
}

}  // namespace

int sane_connect(int fd, struct sockaddr* sa, int len) {
    if (connect(fd, sa, (socklen_t)len) == 0) return 0;
    // An interrupted connect carries on in the background and cannot be
    // restarted; on a blocking socket wait for it to finish instead.
    if (errno == EINTR && (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) == 0) {
        if (write_wait(fd, -1) < 0) return -1;
        return socket_error(fd);
    }
    return -1;
}

int timed_connect(int fd, struct sockaddr* sa, int len, int timeout) {
    if (timeout < 1) msg_panic("timed_connect: bad timeout: %d", timeout);
    if (sane_connect(fd, sa, len) == 0) return 0;
    if (errno != EINPROGRESS) return -1;
    if (write_wait(fd, timeout) < 0) return -1;
    return socket_error(fd);
}

int inet_connect(const char* addr, int block_mode, int timeout) {
    char* host;
    char* port;
    char* buf = inet_parse(addr, &host, &port);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = find_inet_addr(*host ? host : "localhost");
    sin.sin_port = (in_port_t)find_inet_port(port, "tcp");
    myfree(buf);

    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) msg_fatal("socket: %m");
    return connect_socket(sock, (struct sockaddr*)&sin, (int)sizeof(sin), block_mode, timeout);
}

int unix_connect(const char* path, int block_mode, int timeout) {
    struct sockaddr_un sun;
    sock_common::unix_address(&sun, path);

    int sock = socket(PF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) msg_fatal("socket: %m");
    return connect_socket(sock, (struct sockaddr*)&sun, (int)sizeof(sun), block_mode, timeout);
}

}  // namespace vorn
