// Advisory locks in flock() and fcntl() style, and the lock-file opener.

#include "util/myflock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "util/msg.h"
#include "util/safe_open.h"
#include "util/vstream.h"
#include "util/vstring.h"

namespace vorn {

// Puts flock() and fcntl() locking behind one operation code, and builds an exclusive lock-file
// opener on top. The code is checked first, then translated through a small table for the chosen
// style, and the system call is repeated on errors worth waiting out. Conflicts on non-waiting
// requests end up as one errno value, which open_lock passes to its caller.
int myflock(int fd, int style, int operation) {
    int status;

    // This also bounds the table index below: operation can only be 0 to 7 from here on.
    if ((operation & MYFLOCK_OP_BITS) != operation)
        msg_panic("myflock: improper operation type: 0x%x", operation);

    switch (style) {
        case MYFLOCK_STYLE_FLOCK: {
            // Indexed by the operation bits themselves: EXCLUSIVE with NOWAIT is 2 + 4 = 6, which
            // selects LOCK_EX | LOCK_NB.
            static const int lock_ops[] = {
                LOCK_UN, LOCK_SH, LOCK_EX, -1, -1, LOCK_SH | LOCK_NB, LOCK_EX | LOCK_NB, -1,
            };
            // SHARED|EXCLUSIVE together, or NOWAIT alone, has no meaning.
            if (lock_ops[operation] < 0) {
                errno = EINVAL;
                return -1;
            }
            while ((status = flock(fd, lock_ops[operation])) < 0 && errno == EINTR) /* restart */;
            break;
        }
        case MYFLOCK_STYLE_FCNTL: {
            static const short lock_ops[] = {F_UNLCK, F_RDLCK, F_WRLCK};
            // With NOWAIT stripped, base is 0 to 3 and only 3, SHARED with EXCLUSIVE, is refused.
            // NOWAIT alone becomes a plain unlock here, unlike in the flock style.
            int base = operation & ~MYFLOCK_OP_NOWAIT;
            if (base > MYFLOCK_OP_EXCLUSIVE) {
                errno = EINVAL;
                return -1;
            }
            struct flock lock = {};
            lock.l_type = lock_ops[base];
            lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
            int request = (operation & MYFLOCK_OP_NOWAIT) ? F_SETLK : F_SETLKW;
            // An F_SETLK request is tried once, whatever the error.
            while ((status = fcntl(fd, request, &lock)) < 0 && request == F_SETLKW &&
                   (errno == EINTR || errno == ENOLCK || errno == EDEADLK))
                sleep(1);
            break;
        }
        default:
            msg_panic("myflock: unsupported lock style: 0x%x", style);
    }

    // One error number for "somebody else holds it", whatever the style.
    if (status < 0 && (operation & MYFLOCK_OP_NOWAIT) != 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK || errno == EACCES))
        errno = EAGAIN;
    return status;
}

VSTREAM* open_lock(const char* path, int flags, int mode, VSTRING* why) {
    VSTREAM* fp = safe_open(path, flags, mode, nullptr, (uid_t)-1, (gid_t)-1, why);
    if (fp == nullptr) return nullptr;
    if (myflock(vstream_fileno(fp), MYFLOCK_STYLE_FLOCK, MYFLOCK_OP_EXCLUSIVE | MYFLOCK_OP_NOWAIT) <
        0) {
        // errno is saved before the formatting and the close, either of which may change it. The
        // lock file itself is not removed.
        int saved_errno = errno;
        vstring_sprintf(why, "unable to set exclusive lock: %m");
        vstream_fclose(fp);
        errno = saved_errno;
        return nullptr;
    }
    return fp;
}

}  // namespace vorn
