// File size limit and closefrom().

#include "util/file_limit.h"

#include <errno.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include "util/iostuff.h"
#include "util/msg.h"

namespace vorn {

// closefrom() never looks further than this, however high the limit.
static const int CLOSEFROM_MAX = 500;

long get_file_limit() {
    struct rlimit rlim;

    if (getrlimit(RLIMIT_FSIZE, &rlim) < 0) msg_fatal("getrlimit: %m");
    // Clamped to the 32-bit range so that the value means the same on every
    // build (rlim_t is unsigned: a huge value is also the "negative" one).
    if (rlim.rlim_cur == RLIM_INFINITY || rlim.rlim_cur > (rlim_t)INT_MAX) return INT_MAX;
    return (long)rlim.rlim_cur;
}

void set_file_limit(long limit) {
    struct rlimit rlim;

    rlim.rlim_cur = rlim.rlim_max = (rlim_t)limit;
    if (setrlimit(RLIMIT_FSIZE, &rlim) < 0) msg_fatal("setrlimit: %m");
}

int closefrom(int lowfd) {
    if (lowfd < 0) {
        errno = EBADF;
        return -1;
    }
    int fd_limit = open_limit(0);
    if (fd_limit < 0 || fd_limit > CLOSEFROM_MAX) fd_limit = CLOSEFROM_MAX;
    for (int fd = lowfd; fd < fd_limit; fd++) (void)close(fd);
    return 0;
}

}  // namespace vorn
