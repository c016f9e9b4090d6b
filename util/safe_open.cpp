// Safe file opening: refuses hard links, directories, symbolic links not
// owned by root and files swapped between check and open or open and check.

#include "util/safe_open.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// What the path names, looked at before anything is opened: a symbolic
// link not owned by root, and a directory, are refused without opening
// them, so that a FIFO or device behind a planted link is never opened.
// 0 with the status of what will be opened, or -1 with why and errno set.
static int safe_open_precheck(const char* path, struct stat* st, VSTRING* why) {
    if (fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW) < 0) {
        int saved_errno = errno;
        vstring_sprintf(why, "cannot open file: %m");
        errno = saved_errno;
        return -1;
    }
    if (S_ISLNK(st->st_mode)) {
        if (st->st_uid != 0) {
            vstring_sprintf(why, "file is a symbolic link");
            errno = EPERM;
            return -1;
        }
        // A link that only root could have planted points where root wants.
        if (stat(path, st) < 0) {
            int saved_errno = errno;
            vstring_sprintf(why, "cannot open file: %m");
            errno = saved_errno;
            return -1;
        }
    }
    if (S_ISDIR(st->st_mode)) {
        vstring_sprintf(why, "file is a directory");
        errno = EISDIR;
        return -1;
    }
    return 0;
}

VSTREAM* safe_open_exist(const char* path, int flags, struct stat* fstat_st, VSTRING* why) {
    struct stat local_st;
    struct stat lstat_st;
    struct stat before_st;
    // O_TRUNC is applied only once the file passed the checks: truncating
    // first would destroy the target of a link that is then refused.
    int truncate = (flags & O_TRUNC) != 0;
    int open_flags = flags & ~(O_CREAT | O_EXCL | O_TRUNC);

    if (fstat_st == nullptr) fstat_st = &local_st;

    if (safe_open_precheck(path, &before_st, why) < 0) return nullptr;

    // Never block in the open itself (a FIFO without a peer would hold the
    // process); the caller's blocking mode is put back afterwards.
    VSTREAM* fp = vstream_fopen(path, open_flags | O_NONBLOCK | O_NOCTTY, 0);
    if (fp == nullptr) {
        int saved_errno = errno;
        vstring_sprintf(why, "cannot open file: %m");
        errno = saved_errno;
        return nullptr;
    }
    if ((open_flags & O_NONBLOCK) == 0) {
        int fl = fcntl(vstream_fileno(fp), F_GETFL);
        if (fl < 0 || fcntl(vstream_fileno(fp), F_SETFL, fl & ~O_NONBLOCK) < 0)
            msg_fatal("%s: cannot restore blocking mode: %m", path);
    }
    if (fstat(vstream_fileno(fp), fstat_st) < 0) msg_fatal("%s: bad open file status: %m", path);

    if (S_ISDIR(fstat_st->st_mode)) {
        vstring_sprintf(why, "file is a directory");
        return safe_open_refuse(fp, EISDIR);
    }
    if (fstat_st->st_nlink != 1) {
        vstring_sprintf(why, "file has %d hard links", (int)fstat_st->st_nlink);
        return safe_open_refuse(fp, EPERM);
    }
    if (before_st.st_dev != fstat_st->st_dev || before_st.st_ino != fstat_st->st_ino) {
        vstring_sprintf(why, "file status changed unexpectedly");
        return safe_open_refuse(fp, EPERM);
    }
    if (lstat(path, &lstat_st) < 0) {
        vstring_sprintf(why, "file status changed unexpectedly: %m");
        return safe_open_refuse(fp, EPERM);
    }
    if (S_ISLNK(lstat_st.st_mode)) {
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
