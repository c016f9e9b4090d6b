// Descriptor utilities: the open-file limit, close-on-exec and non-blocking
// flags, the count of bytes waiting, and socket pairs. Thin wrappers over
// fcntl/ioctl/setrlimit; flag changes that fail are fatal (the descriptor is
// the caller's own, so a failure is a programming error). Any thread.
#ifndef VORN_UTIL_IOSTUFF_H
#define VORN_UTIL_IOSTUFF_H

namespace vorn {

constexpr int BLOCKING = 0;  // block_mode arguments of listen/connect
constexpr int NON_BLOCKING = 1;

constexpr int CLOSE_ON_EXEC = 1;  // close_on_exec arguments
constexpr int PASS_ON_EXEC = 0;

// With limit > 0, sets the soft open-file limit to min(limit, hard limit).
// Returns the soft limit in force, or -1 (limit < 0 sets EINVAL).
int open_limit(int limit);

// Sets (on != 0) or clears FD_CLOEXEC; returns the previous setting (0/1).
int close_on_exec(int fd, int on);

// Sets (on != 0) or clears O_NONBLOCK; returns the previous setting (0/1).
int non_blocking(int fd, int on);

// Bytes waiting to be read (FIONREAD), or -1.
int peekfd(int fd);

// socketpair, retried (with a warning and a 1-second pause) while it fails
// with EINTR. 0, or -1 with fds untouched.
int sane_socketpair(int domain, int type, int protocol, int fds[2]);

// A connected UNIX-domain stream socket pair; 0 or -1.
int duplex_pipe(int fds[2]);

}  // namespace vorn

#endif
