// The system host name, validated and cached.

#include "config/get_hostname.h"

#include <unistd.h>

#include "config/valid_hostname.h"
#include "util/msg.h"
#include "util/mymalloc.h"

namespace vorn {

static char* my_host_name;

const char* get_hostname() {
    if (my_host_name == nullptr) {
        // Two spare bytes let a 256-character name arrive whole with its terminator, instead of
        // being cut to a length that is allowed.
        char namebuf[VALID_HOSTNAME_LEN + 2];  // 257 bytes

        if (gethostname(namebuf, sizeof(namebuf)) < 0) msg_fatal("gethostname: %m");
        // gethostname may leave a truncated name without a terminator.
        namebuf[sizeof(namebuf) - 1] = 0;
        if (valid_hostname(namebuf, 1) == 0) msg_fatal("unable to use my own hostname");
        my_host_name = mystrdup(namebuf);
    }
    return my_host_name;
}

}  // namespace vorn
