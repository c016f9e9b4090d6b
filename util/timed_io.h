// Descriptor waits and timed transfer: the default read and write functions
// of VSTREAM and the waits that the socket code uses too. Select-based, so
// limited to descriptors below 1024. Timeouts are whole seconds; expiry is
// reported as -1 with errno ETIMEDOUT.
#ifndef VORN_UTIL_TIMED_IO_H
#define VORN_UTIL_TIMED_IO_H

namespace vorn {

// Wait until fd is readable (writable) or has an exception; timeout < 0
// waits without limit, 0 polls. 0 when ready, else -1 with ETIMEDOUT.
// fd > 1023: panic; select failure other than EINTR: fatal.
int read_wait(int fd, int timeout);
int write_wait(int fd, int timeout);

// 1 when fd is readable right now, else 0. fd > 1023 or select failure:
// fatal.
int readable(int fd);

// read(2)/write(2) after waiting up to timeout seconds (timeout > 0).
// Returns the system call's result, or -1 (ETIMEDOUT) when the wait expires.
int timed_read(int fd, void* buf, unsigned len, int timeout, void* context);
int timed_write(int fd, void* buf, unsigned len, int timeout, void* context);

// Writes all of buf, waiting up to timeout seconds before each write.
// 0 when everything is written, else -1.
int write_buf(int fd, const char* buf, int len, int timeout);

// Sleeps usec microseconds, resuming after signals.
void doze(unsigned usec);

}  // namespace vorn

#endif
