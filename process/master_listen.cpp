// Listening sockets of the master's services.

#include <arpa/inet.h>
#include <unistd.h>

#include "config/mail_params.h"
#include "process/master.h"
#include "util/iostuff.h"
#include "util/listen.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/set_ugid.h"
#include "util/stringops.h"

namespace vorn {

// Opens a service's listening sockets into serv->listen_fd and closes them again. A unix service
// gets one socket, an inet service without an address list gets one on the port alone, and
// otherwise each address gets its own, so listen_fd_count must match the list. The sockets are
// non-blocking and close-on-exec; a child receives its copies in master_spawn. Cleanup resets
// closed slots to -1, so a second call skips them.
void master_listen_init(MASTER_SERV* serv) {
    const char* myname = "master_listen_init";
    // The larger value wins: max_proc 0 with a limit of 100 gives 100.
    int backlog = serv->max_proc > var_proc_limit ? serv->max_proc : var_proc_limit;

    switch (serv->type) {
        case MASTER_SERV_UNIX:
            // The socket file belongs to the mail owner, not to root.
            set_eugid(var_owner_uid, var_owner_gid);
            serv->listen_fd[0] = unix_listen(serv->name, backlog, NON_BLOCKING);
            close_on_exec(serv->listen_fd[0], CLOSE_ON_EXEC);
            // Return to the real user and group once the socket exists; otherwise the master would
            // go on as the mail owner.
            set_ugid(getuid(), getgid());
            break;
        case MASTER_SERV_INET:
            if (serv->addresses == nullptr) {
                serv->listen_fd[0] = inet_listen(serv->port, backlog, NON_BLOCKING);
                close_on_exec(serv->listen_fd[0], CLOSE_ON_EXEC);
            } else {
                for (int n = 0; n < serv->listen_fd_count; n++) {
                    char* end_point = concatenate(inet_ntoa(serv->addresses->addrs[n]), ":",
                                                  serv->port, (char*)0);
                    serv->listen_fd[n] = inet_listen(end_point, backlog, NON_BLOCKING);
                    close_on_exec(serv->listen_fd[n], CLOSE_ON_EXEC);
                    myfree(end_point);
                }
            }
            break;
        default:
            msg_panic("%s: unknown service type: %d", myname, serv->type);
    }
}

void master_listen_cleanup(MASTER_SERV* serv) {
    const char* myname = "master_listen_cleanup";
    for (int n = 0; n < serv->listen_fd_count; n++) {
        if (serv->listen_fd[n] < 0) continue;
        if (close(serv->listen_fd[n]) < 0)
            msg_warn("%s: close listener socket %d: %m", myname, serv->listen_fd[n]);
        serv->listen_fd[n] = -1;
    }
}

}  // namespace vorn
