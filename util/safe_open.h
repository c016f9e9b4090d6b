// Opening files without being tricked by links or races.
//
// safe_open() refuses hard links, symbolic links that root does not own and
// files swapped between the open and the check; it can create a file and
// hand it to another owner. Any process may call it; it keeps no state.
#ifndef VORN_UTIL_SAFE_OPEN_H
#define VORN_UTIL_SAFE_OPEN_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace vorn {

struct VSTREAM;
struct VSTRING;

// Opens `path` according to the O_CREAT and O_EXCL bits of `flags`:
// neither: an existing file only; O_CREAT: an existing file, else a new one
// created exclusively (a creator racing us is tolerated); O_CREAT|O_EXCL: a
// new file only. O_EXCL without O_CREAT is a panic. With O_CREAT, `mode` is
// the new file's mode and `user`/`group` (each (uid_t)-1 / (gid_t)-1 to leave
// alone) its owner. `st`, when not null, receives the open file's status.
// O_TRUNC takes effect only after the file passed every check.
// Returns the stream, or null with the reason in `why` and errno set
// (EPERM for a refused file, EISDIR for a directory); `st` is then undefined.
VSTREAM* safe_open(const char* path, int flags, int mode, struct stat* st, uid_t user, gid_t group,
                   VSTRING* why);

// Opens an existing file (O_CREAT and O_EXCL are ignored) with the checks
// described above. Null with `why` and errno on refusal.
VSTREAM* safe_open_exist(const char* path, int flags, struct stat* st, VSTRING* why);

// Creates a new file exclusively, then changes its owner when `user` or
// `group` is not -1 (a failure there only warns). Null with `why` and errno
// when the file cannot be created.
VSTREAM* safe_open_create(const char* path, int flags, int mode, struct stat* st, uid_t user,
                          gid_t group, VSTRING* why);

}  // namespace vorn

#endif
