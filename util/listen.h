// Listening endpoints and accept. Set-up failures (socket, bind, listen, bad
// names) are fatal: a server cannot run without its endpoints. Accept
// failures are returned, transient ones as EAGAIN. Any thread.
#ifndef VORN_UTIL_LISTEN_H
#define VORN_UTIL_LISTEN_H

#include <sys/socket.h>

#include "util/iostuff.h"

namespace vorn {

// TCP listener on "host:port" (empty host: all addresses), address reuse on,
// block_mode BLOCKING or NON_BLOCKING. Returns the descriptor.
int inet_listen(const char* addr, int backlog, int block_mode);

// UNIX-domain listener at path (any existing file there is removed), socket
// mode 0666. A path longer than 107 characters is fatal.
int unix_listen(const char* path, int backlog, int block_mode);

// accept4() with flags (SOCK_CLOEXEC, SOCK_NONBLOCK or 0); on the transient
// errors a listener sees (peer gone, network trouble, EINTR, ...) the error
// number becomes EAGAIN. fd or -1. Without SOCK_NONBLOCK the new socket is
// blocking whatever the listener's mode.
int sane_accept(int fd, struct sockaddr* sa, int* len, int flags = 0);

// sane_accept with room for an IPv4 peer address / with no address.
int inet_accept(int fd, int flags = 0);
int unix_accept(int fd, int flags = 0);

}  // namespace vorn

#endif
