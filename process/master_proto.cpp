// Child side of the status pipe.

#include "process/master_proto.h"

#include <unistd.h>

#include "util/msg.h"

namespace vorn {

// Reports a service process's state to the master as one fixed-size record on an inherited
// descriptor.
char* var_procname;

static_assert(sizeof(MASTER_STATUS) == 8, "status record is 8 bytes");

int master_notify(int pid, int status) {
    const char* myname = "master_notify";
    MASTER_STATUS stat;
    stat.pid = pid;
    stat.avail = status;
    // Eight bytes is below PIPE_BUF, so records from several processes cannot mix in the pipe.
    if (write(MASTER_STATUS_FD, &stat, sizeof(stat)) != static_cast<ssize_t>(sizeof(stat))) {
        if (msg_verbose) msg_info("%s: status %d: %m", myname, status);
        return -1;
    }
    if (msg_verbose) msg_info("%s: status %d", myname, status);
    return 0;
}

}  // namespace vorn
