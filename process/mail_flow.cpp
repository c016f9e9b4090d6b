// Flow-control tokens between service processes.

#include "process/mail_flow.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/master_proto.h"
#include "util/iostuff.h"
#include "util/msg.h"

namespace vorn {

namespace {
// Moves flow-control tokens through the inherited pipe in blocks of at most BUFFER_SIZE bytes, so
// a large count needs no large buffer. Taking and putting mirror each other: both loop until the
// whole count has gone through and then return it.
const int BUFFER_SIZE = 1024;
}

int mail_flow_get(int len) {
    const char* myname = "mail_flow_get";
    char buf[BUFFER_SIZE];
    struct stat st;

    if (len < 1) msg_panic("%s: bad length %d", myname, len);
    // The write end must be open, or a read on an empty pipe would block
    // forever instead of reporting end of file.
    if (fstat(MASTER_FLOW_WRITE, &st) < 0) msg_fatal("fstat flow pipe write descriptor: %m");
    for (int count = len; count > 0;) {
        int want = count > BUFFER_SIZE ? BUFFER_SIZE : count;
        int n = static_cast<int>(read(MASTER_FLOW_READ, buf, want));
        // Both end of file (0) and an error, such as EAGAIN on an empty non-blocking pipe, end in
        // -1.
        if (n < 1) return -1;
        // A read may deliver less than asked, so only n is subtracted: 2500 tokens take at least
        // three reads, 1024, 1024 and 452.
        count -= n;
    }
    if (msg_verbose) msg_info("%s: %d %d", myname, len, len);
    return len;
}

int mail_flow_put(int len) {
    const char* myname = "mail_flow_put";
    char buf[BUFFER_SIZE];

    if (len < 1) msg_panic("%s: bad length %d", myname, len);
    memset(buf, 0, sizeof(buf));
    for (int count = len; count > 0;) {
        int want = count > BUFFER_SIZE ? BUFFER_SIZE : count;
        int n = static_cast<int>(write(MASTER_FLOW_WRITE, buf, want));
        if (n < 0) return -1;
        count -= n;
    }
    if (msg_verbose) msg_info("%s: %d %d", myname, len, len);
    return len;
}

int mail_flow_count() {
    const char* myname = "mail_flow_count";
    int count = peekfd(MASTER_FLOW_READ);
    if (count < 0) msg_warn("%s: %m", myname);
    return count;
}

}  // namespace vorn
