// Identity switches. Every refusal is fatal: a process that asked to drop
// privileges and did not must not go on.

#include "util/set_ugid.h"

#include <errno.h>
#include <grp.h>
#include <unistd.h>

#include "util/msg.h"

namespace vorn {

// Changes user and group ids in a fixed order: regain effective root, set the group, replace the
// supplementary groups, and change the user last. Both functions save errno first and restore it
// at the end, so a successful switch leaves the caller's value intact.
void set_ugid(uid_t uid, gid_t gid) {
    int saved_errno = errno;

    if (geteuid() != 0 && seteuid(0) < 0) msg_fatal("seteuid(0): %m");
    if (setgid(gid) < 0) msg_fatal("setgid(%ld): %m", (long)gid);
    if (setgroups(1, &gid) < 0) msg_fatal("setgroups(1, &%ld): %m", (long)gid);
    // Comes last because a process that has given up root may no longer change its groups.
    if (setuid(uid) < 0) msg_fatal("setuid(%ld): %m", (long)uid);
    if (msg_verbose > 1) msg_info("setugid: uid %ld gid %ld", (long)uid, (long)gid);
    errno = saved_errno;
}

void set_eugid(uid_t euid, gid_t egid) {
    int saved_errno = errno;

    if (geteuid() != 0 && seteuid(0) < 0) msg_fatal("set_eugid: seteuid(0): %m");
    if (setegid(egid) < 0) msg_fatal("set_eugid: setegid(%ld): %m", (long)egid);
    if (setgroups(1, &egid) < 0) msg_fatal("set_eugid: setgroups(%ld): %m", (long)egid);
    // Skipped for euid 0, as the first step already made the process effective root.
    if (euid != 0 && seteuid(euid) < 0) msg_fatal("set_eugid: seteuid(%ld): %m", (long)euid);
    if (msg_verbose) msg_info("set_eugid: euid %ld egid %ld", (long)euid, (long)egid);
    errno = saved_errno;
}

}  // namespace vorn
