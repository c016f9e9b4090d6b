// Switching the process identity, permanently or the effective ids only.
//
// Both functions regain root first when needed and end the process with a
// fatal error if the system refuses any step: running on with a wrong
// identity is never safe. Called by the master and service processes.
#ifndef VORN_UTIL_SET_UGID_H
#define VORN_UTIL_SET_UGID_H

#include <sys/types.h>

namespace vorn {

// Permanently becomes uid/gid (real, effective and saved ids), with `gid` as
// the only supplementary group. errno is left as it was on entry.
void set_ugid(uid_t uid, gid_t gid);

// Sets the effective user and group ids only (supplementary groups: just
// `egid`); with `euid` 0 the process stays effective root. The real ids stay,
// so the change can be undone with set_eugid(0, 0) or set_ugid(). errno is
// left as it was on entry.
void set_eugid(uid_t euid, gid_t egid);

}  // namespace vorn

#endif
