// Safe file opening: refuses hard links, symbolic links not owned by root and
// files swapped between open and check.

#include "util/safe_open.h"

#include <errno.h>
#include <unistd.h>

#include "util/msg.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

// Closes the stream and fails with `err`; the reason is already in `why`.
static VSTREAM* safe_open_refuse(VSTREAM* fp, int err) {
    vstream_fclose(fp);
    errno = err;
    return nullptr;
}

VSTREAM* safe_open_exist(const char* path, int flags, struct stat* fstat_st, VSTRING* why) {
    struct stat local_st;
    struct stat lstat_st;
    // O_TRUNC is applied only once the file passed the checks: truncating
    // first would destroy the target of a link that is then refused.
    int truncate = (flags & O_TRUNC) != 0;
    int open_flags = flags & ~(O_CREAT | O_EXCL | O_TRUNC);

    if (fstat_st == nullptr) fstat_st = &local_st;

    VSTREAM* fp = vstream_fopen(path, open_flags, 0);
    if (fp == nullptr) {
        int saved_errno = errno;
        vstring_sprintf(why, "cannot open file: %m");
        errno = saved_errno;
        return nullptr;
    }
    if (fstat(vstream_fileno(fp), fstat_st) < 0) msg_fatal("%s: bad open file status: %m", path);

    if (fstat_st->st_nlink != 1) {
        vstring_sprintf(why, "file has %d hard links", (int)fstat_st->st_nlink);
        return safe_open_refuse(fp, EPERM);
    }
    if (S_ISDIR(fstat_st->st_mode)) {
        vstring_sprintf(why, "file is a directory");
        return safe_open_refuse(fp, EISDIR);
    }
    if (lstat(path, &lstat_st) < 0) {
        vstring_sprintf(why, "file status changed unexpectedly: %m");
        return safe_open_refuse(fp, EPERM);
    }
    if (S_ISLNK(lstat_st.st_mode)) {
        // A link that only root could have planted points where root wants.
        if (lstat_st.st_uid != 0) {
            vstring_sprintf(why, "file is a symbolic link");
            return safe_open_refuse(fp, EPERM);
        }
    } else if (lstat_st.st_dev != fstat_st->st_dev || lstat_st.st_ino != fstat_st->st_ino ||
               lstat_st.st_nlink != fstat_st->st_nlink || lstat_st.st_mode != fstat_st->st_mode) {
        vstring_sprintf(why, "file status changed unexpectedly");
        return safe_open_refuse(fp, EPERM);
    }

    if (truncate) {
        if (ftruncate(vstream_fileno(fp), 0) < 0) {
            int saved_errno = errno;
            vstring_sprintf(why, "cannot truncate file: %m");
            return safe_open_refuse(fp, saved_errno);
        }
        if (fstat(vstream_fileno(fp), fstat_st) < 0)
            msg_fatal("%s: bad open file status: %m", path);
    }
    return fp;
}

VSTREAM* safe_open_create(const char* path, int flags, int mode, struct stat* st, uid_t user,
                          gid_t group, VSTRING* why) {
    VSTREAM* fp = vstream_fopen(path, flags | O_CREAT | O_EXCL, mode);
    if (fp == nullptr) {
        int saved_errno = errno;
        vstring_sprintf(why, "cannot create file exclusively: %m");
        errno = saved_errno;
        return nullptr;
    }
    if (user != (uid_t)-1 || group != (gid_t)-1) {
        if (fchown(vstream_fileno(fp), user, group) < 0)
            msg_warn("%s: cannot change file ownership: %m", path);
    }
    if (st != nullptr && fstat(vstream_fileno(fp), st) < 0)
        msg_fatal("%s: bad open file status: %m", path);
    return fp;
}

VSTREAM* safe_open(const char* path, int flags, int mode, struct stat* st, uid_t user, gid_t group,
                   VSTRING* why) {
    VSTREAM* fp;

    switch (flags & (O_CREAT | O_EXCL)) {
        case 0:
            return safe_open_exist(path, flags, st, why);
        case O_CREAT | O_EXCL:
            return safe_open_create(path, flags, mode, st, user, group, why);
        case O_CREAT:
            // Open an existing file; failing that create one, and if another
            // process created it in the meantime, open that one.
            fp = safe_open_exist(path, flags, st, why);
            if (fp == nullptr && errno == ENOENT) {
                fp = safe_open_create(path, flags, mode, st, user, group, why);
                if (fp == nullptr && errno == EEXIST) fp = safe_open_exist(path, flags, st, why);
            }
            return fp;
        default:
            msg_panic("safe_open: O_EXCL flag without O_CREAT flag");
    }
}

}  // namespace vorn
