// VSTREAM: buffered stream over a file descriptor, with an I/O timeout,
// sticky error/end-of-file/timeout flags, single or double buffering (a
// request/response conversation keeps its unread input while it writes, and
// its pending output goes out before it waits for input), and a slot for the
// chat layer's non-local return target. A stream belongs to one thread.
#ifndef VORN_UTIL_VSTREAM_H
#define VORN_UTIL_VSTREAM_H

#include <sys/types.h>

#include <csetjmp>
#include <cstdarg>
#include <ctime>

#include "util/vbuf.h"

namespace vorn {

// Read and write functions: like read(2)/write(2) with a timeout in seconds
// (0 waits forever) and the stream's context.
typedef int (*VSTREAM_FN)(int fd, void* buf, unsigned len, int timeout, void* context);
// Stored by VSTREAM_CTL_WAITPID_FN; the stream never calls it.
typedef int (*VSTREAM_WAITPID_FN)(pid_t pid, int* status, int options);

struct VSTREAM {
    VBUF vbuf;            // active buffer; stream flags live in vbuf.flags
    int fd;               // active descriptor
    VSTREAM_FN read_fn;   // default timed_read
    VSTREAM_FN write_fn;  // default timed_write
    void* context;        // passed to read_fn/write_fn
    long offset;          // file offset as known, valid under VSTREAM_FLAG_SEEK
    char* path;           // file or peer name for messages; owned; may be null
    int read_fd;          // double buffering: read descriptor
    int write_fd;         // double buffering: write descriptor
    VBUF read_buf;        // double buffering: saved read buffer
    VBUF write_buf;       // double buffering: saved write buffer
    pid_t pid;            // always 0 here
    VSTREAM_WAITPID_FN wait_fn;
    int timeout;             // I/O timeout in seconds; 0 waits forever
    sigjmp_buf* except_buf;  // non-local return target (VSTREAM_CTL_EXCEPT)
    time_t io_time;          // last successful I/O, kept while timeout != 0
};

#define VSTREAM_FLAG_READ 0x100     // buffer holds input
#define VSTREAM_FLAG_WRITE 0x200    // buffer holds output
#define VSTREAM_FLAG_SEEK 0x400     // offset is valid
#define VSTREAM_FLAG_NSEEK 0x800    // stream cannot seek
#define VSTREAM_FLAG_DOUBLE 0x1000  // double buffering

#define VSTREAM_BUFSIZE 4096
#define VSTREAM_EOF (-1)

// Standard streams on descriptors 0, 1, 2; never freed by vstream_fclose.
// The standard error stream writes through the fixed vstream_fstd_buf.
extern unsigned char vstream_fstd_buf[VSTREAM_BUFSIZE];
extern VSTREAM vstream_fstd[3];
#define VSTREAM_IN (&::vorn::vstream_fstd[0])
#define VSTREAM_OUT (&::vorn::vstream_fstd[1])
#define VSTREAM_ERR (&::vorn::vstream_fstd[2])

// Control codes for vstream_control: a list of codes, each followed by its
// argument where it has one, ended by VSTREAM_CTL_END. Unknown code: panic.
#define VSTREAM_CTL_END 0
#define VSTREAM_CTL_READ_FN 1     // VSTREAM_FN
#define VSTREAM_CTL_WRITE_FN 2    // VSTREAM_FN
#define VSTREAM_CTL_PATH 3        // const char*, copied
#define VSTREAM_CTL_DOUBLE 4      // no argument
#define VSTREAM_CTL_READ_FD 5     // int; needs double buffering
#define VSTREAM_CTL_WRITE_FD 6    // int; needs double buffering
#define VSTREAM_CTL_WAITPID_FN 7  // VSTREAM_WAITPID_FN
#define VSTREAM_CTL_TIMEOUT 8     // int seconds
#define VSTREAM_CTL_EXCEPT 9      // no argument: create except_buf
#define VSTREAM_CTL_CONTEXT 10    // void*

// New stream on fd (< 0: panic) with open(2) flags choosing the read and
// write sides. No buffer until first use.
VSTREAM* vstream_fdopen(int fd, int flags);
// open(2) then vstream_fdopen; null on failure with errno from open.
VSTREAM* vstream_fopen(const char* path, int flags, int mode);
// Flushes (write mode or double buffering), closes the descriptor(s), frees
// everything. -1 when the error flag was set or a close failed, else 0.
int vstream_fclose(VSTREAM* stream);
// As vstream_fclose but leaves the descriptor(s) open.
int vstream_fdclose(VSTREAM* stream);
// Sends all buffered output (pending double-buffered output first).
// 0, or -1 on error.
int vstream_fflush(VSTREAM* stream);
// Sends the first to_flush buffered bytes; misuse panics. 0 or -1.
int vstream_fflush_some(VSTREAM* stream, int to_flush);
// Sends the saved write buffer of a double-buffered stream in read mode
// (other states: panic). 0 or -1.
int vstream_fflush_delayed(VSTREAM* stream);
// lseek with buffer correction; -1 (errno ESPIPE when the stream cannot seek).
long vstream_fseek(VSTREAM* stream, long offset, int whence);
// Logical position including buffered data; -1 with errno on failure.
long vstream_ftell(VSTREAM* stream);
// Bytes readable without a system call.
int vstream_peek(VSTREAM* stream);
// -1 as soon as a put fails, else 0.
int vstream_fputs(const char* str, VSTREAM* stream);
// Format with vbuf_print (see util/vbuf_print.h); return the stream.
VSTREAM* vstream_fprintf(VSTREAM* stream, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
VSTREAM* vstream_vfprintf(VSTREAM* stream, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
VSTREAM* vstream_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vstream_control(VSTREAM* stream, int code, ...);

// Non-local return through except_buf (created by VSTREAM_CTL_EXCEPT).
// vstream_setjmp must expand in the frame that is returned to.
#define vstream_setjmp(stream) sigsetjmp(*(stream)->except_buf, 1)
[[noreturn]] void vstream_longjmp(VSTREAM* stream, int val);

// Accessors and the inline steps.
inline int VSTREAM_GETC(VSTREAM* vp) { return VBUF_GET(&vp->vbuf); }
inline int VSTREAM_PUTC(int ch, VSTREAM* vp) { return VBUF_PUT(&vp->vbuf, ch); }
inline int vstream_ungetc(VSTREAM* vp, int ch) { return vbuf_unget(&vp->vbuf, ch); }
inline int vstream_fread(VSTREAM* vp, char* buf, int len) { return vbuf_read(&vp->vbuf, buf, len); }
inline int vstream_fwrite(VSTREAM* vp, const char* buf, int len) {
    return vbuf_write(&vp->vbuf, buf, len);
}
inline int vstream_fileno(const VSTREAM* vp) { return vp->fd; }
inline const char* VSTREAM_PATH(const VSTREAM* vp) {
    return vp->path ? vp->path : "unknown_stream";
}
inline int vstream_ferror(const VSTREAM* vp) { return vp->vbuf.flags & VBUF_FLAG_ERR; }
inline int vstream_feof(const VSTREAM* vp) { return vp->vbuf.flags & VBUF_FLAG_EOF; }
inline int vstream_ftimeout(const VSTREAM* vp) { return vp->vbuf.flags & VBUF_FLAG_TIMEOUT; }
inline void vstream_clearerr(VSTREAM* vp) { vp->vbuf.flags &= ~VBUF_FLAG_BAD; }

}  // namespace vorn

#endif
