// Advisory file locks in two styles, and the exclusive-lock file opener.
//
// myflock() maps one operation code onto flock() or a whole-file fcntl()
// record lock; open_lock() opens a file safely and takes an exclusive lock
// without waiting. Stateless; a lock lives as long as its descriptor.
#ifndef VORN_UTIL_MYFLOCK_H
#define VORN_UTIL_MYFLOCK_H

namespace vorn {

struct VSTREAM;
struct VSTRING;

// Lock styles.
constexpr int MYFLOCK_STYLE_FLOCK = 1;  // whole-file flock()
constexpr int MYFLOCK_STYLE_FCNTL = 2;  // POSIX record lock over the whole file

// Lock operations (low three bits only).
constexpr int MYFLOCK_OP_NONE = 0;  // release
constexpr int MYFLOCK_OP_SHARED = 1;
constexpr int MYFLOCK_OP_EXCLUSIVE = 2;
constexpr int MYFLOCK_OP_NOWAIT = 4;  // or-ed with SHARED/EXCLUSIVE
constexpr int MYFLOCK_OP_BITS = MYFLOCK_OP_SHARED | MYFLOCK_OP_EXCLUSIVE | MYFLOCK_OP_NOWAIT;

// Applies `operation` to `fd` in `style`. Returns 0, or -1 with errno set; a
// non-waiting request that conflicts with another lock fails with EAGAIN.
// Unknown operation bits or style: panic; SHARED with EXCLUSIVE, or NOWAIT
// alone with the flock style, fails with EINVAL. A waiting fcntl request is retried
// every second while the system says EINTR, ENOLCK or EDEADLK.
int myflock(int fd, int style, int operation);

// safe_open() without status or owner change, then an exclusive flock()
// lock without waiting. Returns the stream (the lock lives as long as it),
// or null with the reason in `why` and errno set; nothing stays open.
VSTREAM* open_lock(const char* path, int flags, int mode, VSTRING* why);

}  // namespace vorn

#endif
