// Pieces shared by the connecting and the listening side of the socket
// code. Internal to util: include it from connect.cpp and listen.cpp only.
#ifndef VORN_UTIL_SOCK_COMMON_H
#define VORN_UTIL_SOCK_COMMON_H

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/msg.h"

namespace vorn {
namespace sock_common {

// Closes fd without disturbing errno, so that a following "%m" still names
// the failure that made us give up.
inline void close_keep_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// The UNIX-domain address of path; a name that does not fit is fatal.
inline void unix_address(struct sockaddr_un* sun, const char* path) {
    size_t len = strlen(path);
    if (len >= sizeof(sun->sun_path)) msg_fatal("unix-domain name too long: %s", path);
    memset(sun, 0, sizeof(*sun));
    sun->sun_family = AF_UNIX;
    memcpy(sun->sun_path, path, len + 1);
}

}  // namespace sock_common
}  // namespace vorn

#endif
