// Outgoing connections to "host:port" and UNIX-domain paths, optionally
// bounded by a timeout (ETIMEDOUT on expiry). Name and socket set-up failures
// are fatal; connection failures return -1 with the descriptor closed and the
// error number set. Any thread.
#ifndef VORN_UTIL_CONNECT_H
#define VORN_UTIL_CONNECT_H

#include <sys/socket.h>

#include "util/iostuff.h"

namespace vorn {

// Connects to "host:port" (empty host: localhost). With timeout < 1 the
// connect uses block_mode and a non-blocking one in progress counts as
// success; with timeout >= 1 it waits at most timeout seconds. fd or -1.
int inet_connect(const char* addr, int block_mode, int timeout);

// The same for a UNIX-domain path (longer than 107 characters: fatal).
int unix_connect(const char* path, int block_mode, int timeout);

// connect() on a non-blocking fd, waiting at most timeout (>= 1, else panic)
// seconds. 0, or -1 with the error number (ETIMEDOUT on expiry). fd stays open.
int timed_connect(int fd, struct sockaddr* sa, int len, int timeout);

// Plain connect(); 0 or -1.
int sane_connect(int fd, struct sockaddr* sa, int len);

}  // namespace vorn

#endif
