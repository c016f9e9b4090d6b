/*
 * Opens a client stream to a local service over a UNIX-domain socket, with one attempt or with
 * repeated ones. mail_connect() makes the connection and wraps the descriptor in a stream;
 * mail_connect_wait() calls it in blocking mode until a stream comes back or the attempts run out.
 */
#include "config/mail_connect.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "util/connect.h"
#include "util/iostuff.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"
#include "config/timed_ipc.h"
#include "util/vstring.h"

namespace vorn {

int mail_connect_retry_delay = 10;

VSTREAM* mail_connect(const char* sock_class, const char* service, int block_mode) {
    char* path = concatenate(sock_class, "/", service, (char*)0);
    int fd = unix_connect(path, block_mode, 0);
    if (fd < 0) {
        if (msg_verbose) msg_info("connect to subsystem %s: %m", path);
        // errno is held across myfree(), because mail_connect_wait() reports it through %m.
        int saved = errno;
        myfree(path);
        errno = saved;
        return nullptr;
    }
    if (msg_verbose) msg_info("connect to subsystem %s", path);
    VSTREAM* stream = vstream_fdopen(fd, O_RDWR);
    timed_ipc_setup(stream);
    VSTRING* name = vstring_alloc(100);
    vstring_sprintf(name, "%s socket", path);
    vstream_control(stream, VSTREAM_CTL_PATH, vstring_str(name), VSTREAM_CTL_END);
    vstring_free(name);
    myfree(path);
    return stream;
}

VSTREAM* mail_connect_wait(const char* sock_class, const char* service) {
    for (int count = 1;; count++) {
        VSTREAM* stream = mail_connect(sock_class, service, BLOCKING);
        if (stream) return stream;
        // The ten failures before this each sleep, so at the default delay the process ends after
        // about 100 seconds of waiting.
        if (count >= 11)
            msg_fatal("connect #%d to subsystem %s/%s: %m", count, sock_class, service);
        msg_warn("connect #%d to subsystem %s/%s: %m", count, sock_class, service);
        sleep(mail_connect_retry_delay);
    }
}

}  // namespace vorn
