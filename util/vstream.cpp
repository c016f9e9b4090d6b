// Buffered streams: the VBUF ready/space functions over a descriptor, mode
// switching between reading and writing, double buffering, seek and control.
#include "util/vstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/timed_io.h"
#include "util/vbuf_print.h"

namespace vorn {

// Turns single-character and bulk VBUF traffic into calls of a stream's read and write functions.
// An empty or full buffer lands in the ready functions, which set the direction, allocate the
// buffer on first use, and refill or flush it; the formatter asks vstream_buf_space for room
// instead. The active buffer lives in stream->vbuf. With double buffering, read_buf and write_buf
// hold a copy for each direction, swapped in and out with their descriptors, so changing direction
// keeps unread input and unsent output. Error and mode flags stay in the active buffer throughout,
// and vstream_fflush_some does the actual writing.
static int vstream_buf_get_ready(VBUF* bp);
static int vstream_buf_put_ready(VBUF* bp);
static int vstream_buf_space(VBUF* bp, int want);

unsigned char vstream_fstd_buf[VSTREAM_BUFSIZE];

// The values are positional and must follow the member order of VSTREAM, so a new or moved member
// needs the same change here. data appears twice because ptr starts at the beginning of the
// buffer.
#define VSTREAM_STD_INIT(fd, flags, data, len, cnt)                                          \
    {                                                                                        \
        {(flags),                                                                            \
         (data),                                                                             \
         (len),                                                                              \
         (cnt),                                                                              \
         (data),                                                                             \
         vstream_buf_get_ready,                                                              \
         vstream_buf_put_ready,                                                              \
         vstream_buf_space},                                                                 \
            (fd), timed_read, timed_write, nullptr, 0, nullptr, 0, 0, {}, {}, 0, nullptr, 0, \
            nullptr, 0                                                                       \
    }

// Entries 0 and 1 start with no mode and no buffer, so their first character reaches a ready
// function that allocates one. Entry 2 starts in write mode with its static buffer entirely free
// (cnt equals len), so it can take output without any allocation; the fixed flag keeps that buffer
// from being reallocated or freed.
VSTREAM vstream_fstd[3] = {
    VSTREAM_STD_INIT(0, 0, nullptr, 0, 0),
    VSTREAM_STD_INIT(1, 0, nullptr, 0, 0),
    VSTREAM_STD_INIT(2, VSTREAM_FLAG_WRITE | VBUF_FLAG_FIXED, vstream_fstd_buf, VSTREAM_BUFSIZE,
                     VSTREAM_BUFSIZE),
};

namespace {

// At most one of the two bits may be set, and the functions that switch on the mode panic when
// both are. Neither is set on a fresh stream or after a seek; the next read or write then picks
// the direction.
constexpr int MODE_MASK = VSTREAM_FLAG_READ | VSTREAM_FLAG_WRITE;

// The cast relies on vbuf being the first member of VSTREAM, so that both have the same address.
inline VSTREAM* stream_of(VBUF* bp) { return (VSTREAM*)(void*)bp; }

inline bool is_std(const VSTREAM* stream) {
    return stream >= vstream_fstd && stream < vstream_fstd + 3;
}

// The stream's flags stay in the active buffer; only the buffer itself (and
// whether it is fixed) moves between the active and the saved slots.
void save_buf(VSTREAM* stream, VBUF* slot, int* fd_slot) {
    *slot = stream->vbuf;
    *fd_slot = stream->fd;
}

// Loads a saved buffer into the active slot. Only the fixed bit is taken from the slot, because it
// describes that buffer's memory; mode, error and end-of-file bits keep their current values, so
// an error met in one direction stays visible after the swap.
void restore_buf(VSTREAM* stream, const VBUF* slot, int fd) {
    int flags = (stream->vbuf.flags & ~VBUF_FLAG_FIXED) | (slot->flags & VBUF_FLAG_FIXED);
    stream->vbuf.data = slot->data;
    stream->vbuf.len = slot->len;
    stream->vbuf.cnt = slot->cnt;
    stream->vbuf.ptr = slot->ptr;
    stream->vbuf.flags = flags;
    stream->fd = fd;
}

// Keeps the saved copy of the active direction current (the buffer may have
// been reallocated since it was last saved).
void save_active(VSTREAM* stream) {
    // The mode bit selects the slot, so this has to run before the mode is cleared. Without a mode
    // nothing is saved.
    if (!(stream->vbuf.flags & VSTREAM_FLAG_DOUBLE)) return;
    if (stream->vbuf.flags & VSTREAM_FLAG_READ)
        save_buf(stream, &stream->read_buf, &stream->read_fd);
    else if (stream->vbuf.flags & VSTREAM_FLAG_WRITE)
        save_buf(stream, &stream->write_buf, &stream->write_fd);
}

// Grows the buffer or makes the first one, keeping the position as an offset because the memory
// may move. In write mode cnt is recomputed: growing from 100 to 200 bytes with 70 used gives cnt
// 130. In read mode cnt is left as it is.
void vstream_buf_alloc(VSTREAM* stream, int size) {
    VBUF* bp = &stream->vbuf;
    int used = (int)(bp->ptr - bp->data);
    if (size < bp->len) msg_panic("%s: attempt to shrink buffer", "vstream_buf_alloc");
    if (bp->flags & VBUF_FLAG_FIXED)
        msg_panic("%s: unable to extend fixed-size buffer", "vstream_buf_alloc");
    bp->data = (unsigned char*)(bp->data ? myrealloc((char*)bp->data, size) : mymalloc(size));
    bp->len = size;
    bp->ptr = bp->data + used;
    if (bp->flags & VSTREAM_FLAG_WRITE) bp->cnt = bp->len - used;
}

// Switches to write mode; with double buffering the read buffer is kept.
void switch_to_write(VSTREAM* stream, const char* myname) {
    VBUF* bp = &stream->vbuf;
    switch (bp->flags & MODE_MASK) {
        case MODE_MASK:
            msg_panic("%s: read/write stream", myname);
        case VSTREAM_FLAG_READ:
            // The mode bit is changed by hand around the save because restore_buf does not touch
            // it.
            bp->flags &= ~VSTREAM_FLAG_READ;
            if (bp->flags & VSTREAM_FLAG_DOUBLE)
                save_buf(stream, &stream->read_buf, &stream->read_fd);
            // fall through
        case 0:
            bp->flags |= VSTREAM_FLAG_WRITE;
            if (bp->flags & VSTREAM_FLAG_DOUBLE) {
                restore_buf(stream, &stream->write_buf, stream->write_fd);
            } else {
                // Without double buffering the two directions share one buffer, so unread input is
                // dropped here. Before the first allocation len is 0, which leaves cnt at 0;
                // callers still have to provide the memory.
                bp->ptr = bp->data;
                bp->cnt = bp->len;
            }
            break;
        case VSTREAM_FLAG_WRITE:
            break;
    }
}

// Call this right after the failure, while errno still belongs to it. A timeout sets both the
// error and the timeout flag, so testing VBUF_FLAG_ERR alone finds it too.
void set_io_error(VSTREAM* stream) {
    stream->vbuf.flags |= VBUF_FLAG_ERR;
    if (errno == ETIMEDOUT) stream->vbuf.flags |= VBUF_FLAG_TIMEOUT;
}

inline int error_status(const VSTREAM* stream) {
    return (stream->vbuf.flags & VBUF_FLAG_ERR) ? VSTREAM_EOF : 0;
}

}  // namespace

// Writes the first to_flush bytes of the buffer and moves the rest to the front. to_flush must lie
// between 0 and the bytes held, and must not be smaller than what stays behind; anything else
// panics. With no mode set there is nothing to write, and in read mode to_flush is ignored.
int vstream_fflush_some(VSTREAM* stream, int to_flush) {
    const char* myname = "vstream_fflush_some";
    VBUF* bp = &stream->vbuf;

    if (bp->put_ready == nullptr) msg_panic("%s: read-only stream", myname);
    switch (bp->flags & MODE_MASK) {
        case MODE_MASK:
            msg_panic("%s: read/write stream", myname);
        case VSTREAM_FLAG_READ:
            // Flushing input means dropping what is left unread.
            bp->ptr -= bp->cnt;
            // cnt is minus the unread count, so the subtraction moved ptr forward: with cnt at -5
            // it advances by 5, to the end of the input.
            bp->cnt = 0;
            return error_status(stream);
        case 0:
            return error_status(stream);
    }

    int used = bp->len - bp->cnt;
    int left_over = used - to_flush;
    if (msg_verbose > 2 && stream != VSTREAM_ERR)
        msg_info("%s: fd %d flush %d", VSTREAM_PATH(stream), stream->fd, to_flush);
    if (to_flush < 0 || left_over < 0) msg_panic("%s: bad to_flush %d", myname, to_flush);
    if (to_flush < left_over) msg_panic("%s: to_flush < left_over", myname);
    if (to_flush == 0) return error_status(stream);
    // An earlier error blocks further writes until the flag is cleared; the bytes stay in the
    // buffer.
    if (bp->flags & VBUF_FLAG_ERR) return VSTREAM_EOF;

    unsigned char* data = bp->data;
    int left = to_flush;
    // The write function may accept fewer bytes than asked, so the loop goes on with the remainder
    // until everything is out.
    while (left > 0) {
        int n =
            stream->write_fn(stream->fd, data, (unsigned)left, stream->timeout, stream->context);
        if (n <= 0) {
            // A return of 0 does not set errno, and a stale ETIMEDOUT would be taken for a timeout
            // by set_io_error.
            if (n == 0) errno = EIO;
            set_io_error(stream);
            return VSTREAM_EOF;
        }
        if (stream->timeout) stream->io_time = time(nullptr);
        if (msg_verbose > 2 && stream != VSTREAM_ERR && n != to_flush)
            msg_info("%s: %d flushed %d/%d", VSTREAM_PATH(stream), stream->fd, n, to_flush);
        data += n;
        left -= n;
    }
    // offset follows the descriptor's position, and only once a seek or tell has established it.
    if (bp->flags & VSTREAM_FLAG_SEEK) stream->offset += to_flush;
    if (left_over > 0) memmove(bp->data, bp->data + to_flush, (size_t)left_over);
    // With len 100, cnt 30 and to_flush 40, 70 bytes were used and 30 remain: cnt becomes 70 and
    // ptr moves back by 40, to data + 30.
    bp->cnt += to_flush;
    bp->ptr -= to_flush;
    return error_status(stream);
}

// Sends the saved output of a double-buffered stream that is in read mode, without losing its
// unread input. It puts the write side in place, flushes it, then brings the read side back
// whether or not the flush worked. Any other mode panics, so callers test the flags first.
int vstream_fflush_delayed(VSTREAM* stream) {
    VBUF* bp = &stream->vbuf;
    if ((bp->flags & (MODE_MASK | VSTREAM_FLAG_DOUBLE)) !=
        (VSTREAM_FLAG_READ | VSTREAM_FLAG_DOUBLE))
        msg_panic("vstream_fflush_delayed: bad flags");

    save_buf(stream, &stream->read_buf, &stream->read_fd);
    bp->flags &= ~VSTREAM_FLAG_READ;
    restore_buf(stream, &stream->write_buf, stream->write_fd);
    bp->flags |= VSTREAM_FLAG_WRITE;

    // The amount has to be computed after the swap, when len and cnt describe the write buffer.
    int status = vstream_fflush_some(stream, bp->len - bp->cnt);

    bp->flags &= ~VSTREAM_FLAG_WRITE;
    save_buf(stream, &stream->write_buf, &stream->write_fd);
    restore_buf(stream, &stream->read_buf, stream->read_fd);
    bp->flags |= VSTREAM_FLAG_READ;
    return status;
}

// Refills the buffer for VBUF_GET and returns 0 with at least one unread byte, or VSTREAM_EOF on
// error or end of input. A stream in write mode is switched first. Pending output is sent before
// the read function is called, so the other side is not left waiting for a reply that is still in
// the buffer.
static int vstream_buf_get_ready(VBUF* bp) {
    const char* myname = "vstream_buf_get_ready";
    VSTREAM* stream = stream_of(bp);

    switch (bp->flags & MODE_MASK) {
        case MODE_MASK:
            msg_panic("%s: read/write stream", myname);
        case VSTREAM_FLAG_WRITE:
            // With double buffering, output may wait while unread input is
            // still there; it goes out before the next real read.
            if (bp->len > bp->cnt &&
                (!(bp->flags & VSTREAM_FLAG_DOUBLE) || stream->read_buf.cnt >= 0) &&
                vstream_fflush_some(stream, bp->len - bp->cnt) != 0)
                return VSTREAM_EOF;
            // The mode changes only after the flush has succeeded; on failure the stream stays in
            // write mode with its output.
            bp->flags &= ~VSTREAM_FLAG_WRITE;
            if (bp->flags & VSTREAM_FLAG_DOUBLE)
                save_buf(stream, &stream->write_buf, &stream->write_fd);
            // fall through
        case 0:
            bp->flags |= VSTREAM_FLAG_READ;
            if (bp->flags & VSTREAM_FLAG_DOUBLE) {
                restore_buf(stream, &stream->read_buf, stream->read_fd);
                // Input left over from before the switch to writing satisfies the request without
                // a read.
                if (bp->cnt < 0) return 0;
            } else {
                bp->ptr = bp->data;
                bp->cnt = 0;
            }
            break;
        case VSTREAM_FLAG_READ:
            break;
    }

    if (bp->data == nullptr) {
        vstream_buf_alloc(stream, VSTREAM_BUFSIZE);
        if (bp->flags & VSTREAM_FLAG_DOUBLE) save_buf(stream, &stream->read_buf, &stream->read_fd);
    }

    // A conversation sends its pending reply before it waits for input.
    if ((bp->flags & VSTREAM_FLAG_DOUBLE) && stream->write_buf.len > stream->write_buf.cnt &&
        vstream_fflush_delayed(stream) != 0)
        return VSTREAM_EOF;

    // Tested after the flush above, so pending output still goes out at end of input. The flag
    // holds until something clears it, such as a seek or a pushed-back byte.
    if (bp->flags & VBUF_FLAG_EOF) return VSTREAM_EOF;

    int n =
        stream->read_fn(stream->fd, bp->data, (unsigned)bp->len, stream->timeout, stream->context);
    if (n < 0) {
        set_io_error(stream);
        return VSTREAM_EOF;
    }
    if (n == 0) {
        bp->flags |= VBUF_FLAG_EOF;
        return VSTREAM_EOF;
    }
    if (stream->timeout) stream->io_time = time(nullptr);
    if (msg_verbose > 2) msg_info("%s: fd %d got %d", VSTREAM_PATH(stream), stream->fd, n);
    // Reading counts upward to zero: after 10 bytes cnt is -10, VBUF_GET adds one per byte, and at
    // 0 the next call comes back here.
    bp->cnt = -n;
    bp->ptr = bp->data;
    if (bp->flags & VSTREAM_FLAG_SEEK) stream->offset += n;
    return 0;
}

// Makes room for VBUF_PUT. A newly allocated buffer, or one just switched to with free space, is
// enough; only a full one is flushed, and then completely.
static int vstream_buf_put_ready(VBUF* bp) {
    VSTREAM* stream = stream_of(bp);
    switch_to_write(stream, "vstream_buf_put_ready");
    if (bp->data == nullptr) {
        vstream_buf_alloc(stream, VSTREAM_BUFSIZE);
        if (bp->flags & VSTREAM_FLAG_DOUBLE)
            save_buf(stream, &stream->write_buf, &stream->write_fd);
        return 0;
    }
    if (bp->cnt > 0) return 0;
    return vstream_fflush_some(stream, bp->len - bp->cnt);
}

// Guarantees want contiguous free bytes at ptr, which the formatter needs because it writes there
// directly. Returns nonzero if a flush fails or an error is already recorded, and vbuf_print then
// stops.
static int vstream_buf_space(VBUF* bp, int want) {
    const char* myname = "vstream_buf_space";
    VSTREAM* stream = stream_of(bp);

    if (bp->put_ready == nullptr) msg_panic("%s: read-only stream", myname);
    if (want < 0) msg_panic("%s: bad length %d", myname, want);
    switch_to_write(stream, myname);
    if (bp->cnt < want) {
        int used = bp->len - bp->cnt;
        if (used > VSTREAM_BUFSIZE) {
            // Only whole multiples of VSTREAM_BUFSIZE go out: with two and a half sizes in use,
            // two are written and half a size stays. As more than one size is in use, the part
            // written always exceeds the rest, as vstream_fflush_some demands.
            if (vstream_fflush_some(stream, used - used % VSTREAM_BUFSIZE) != 0) return VSTREAM_EOF;
        } else if ((bp->flags & VBUF_FLAG_FIXED) && used > 0) {
            // A fixed buffer cannot grow: make room by sending what it holds.
            if (vstream_fflush_some(stream, used) != 0) return VSTREAM_EOF;
        }
        // Measured again because a flush may have freed enough. Otherwise the buffer grows by the
        // shortage rounded up to a multiple of VSTREAM_BUFSIZE, so a shortage of one byte adds one
        // full size. A fixed buffer that is still too small when empty panics in
        // vstream_buf_alloc.
        int shortage = want - bp->cnt;
        if (shortage > 0) {
            int incr = (shortage + VSTREAM_BUFSIZE - 1) / VSTREAM_BUFSIZE * VSTREAM_BUFSIZE;
            vstream_buf_alloc(stream, bp->len + incr);
            if (bp->flags & VSTREAM_FLAG_DOUBLE)
                save_buf(stream, &stream->write_buf, &stream->write_fd);
        }
    }
    return error_status(stream);
}

VSTREAM* vstream_fdopen(int fd, int flags) {
    if (fd < 0) msg_panic("vstream_fdopen: bad file %d", fd);
    VSTREAM* stream = (VSTREAM*)(void*)mymalloc((int)sizeof(VSTREAM));
    // Zeroing gives the starting state the other functions count on: no mode, no buffer, no
    // timeout and pid 0.
    memset((void*)stream, 0, sizeof(*stream));
    stream->fd = fd;
    int rw = flags & (O_WRONLY | O_RDWR | O_APPEND);
    if (rw == O_RDONLY || rw == O_RDWR) {
        stream->read_fn = timed_read;
        stream->vbuf.get_ready = vstream_buf_get_ready;
    }
    // A stream opened for reading only keeps a null put_ready, which the flush and space functions
    // use to recognise it.
    if (rw != 0) {
        stream->write_fn = timed_write;
        stream->vbuf.put_ready = vstream_buf_put_ready;
    }
    stream->vbuf.space = vstream_buf_space;
    return stream;
}

// Returns null when open fails. The stream keeps its own copy of path, which vstream_fclose frees.
VSTREAM* vstream_fopen(const char* path, int flags, int mode) {
    int fd = open(path, flags, mode);
    if (fd < 0) return nullptr;
    VSTREAM* stream = vstream_fdopen(fd, flags);
    stream->path = mystrdup(path);
    return stream;
}

// Without double buffering, a stream in read mode loses its unread input here, since
// vstream_fflush_some treats that as flushing.
int vstream_fflush(VSTREAM* stream) {
    int flags = stream->vbuf.flags;
    if ((flags & (MODE_MASK | VSTREAM_FLAG_DOUBLE)) == (VSTREAM_FLAG_READ | VSTREAM_FLAG_DOUBLE)) {
        // Double buffering keeps unread input: only the saved output goes.
        if (stream->write_buf.len > stream->write_buf.cnt) return vstream_fflush_delayed(stream);
        return error_status(stream);
    }
    return vstream_fflush_some(stream, stream->vbuf.len - stream->vbuf.cnt);
}

// Fixed memory belongs to someone else and is left alone. Clearing the fields matters for the
// standard streams, which outlive their close.
static void free_buf(VBUF* bp) {
    if (bp->data && !(bp->flags & VBUF_FLAG_FIXED)) {
        myfree((char*)bp->data);
        bp->data = bp->ptr = nullptr;
        bp->len = bp->cnt = 0;
    }
}

// Flushes, closes the descriptors and frees what the stream owns; the pointer is invalid
// afterwards unless it is a standard stream. Returns -1 if an error was recorded or a close
// failed, but releases everything even then.
int vstream_fclose(VSTREAM* stream) {
    if (stream->pid != 0) msg_panic("vstream_fclose: stream has process");
    int flags = stream->vbuf.flags;
    if (stream->vbuf.put_ready && (flags & (VSTREAM_FLAG_WRITE | VSTREAM_FLAG_DOUBLE)))
        vstream_fflush(stream);
    int err = vstream_ferror(stream) ? -1 : 0;

    if (flags & VSTREAM_FLAG_DOUBLE) {
        if (stream->read_fd >= 0 && close(stream->read_fd) < 0) err = -1;
        // Both directions often share one descriptor, which must be closed only once.
        if (stream->write_fd >= 0 && stream->write_fd != stream->read_fd &&
            close(stream->write_fd) < 0)
            err = -1;
        // The slot of the active direction may hold an outdated pointer, so it is refreshed before
        // both are freed. The active buffer is the same memory as one of the slots, which is why
        // it is only cleared below.
        save_active(stream);
        free_buf(&stream->read_buf);
        free_buf(&stream->write_buf);
        stream->vbuf.data = stream->vbuf.ptr = nullptr;
        stream->vbuf.len = stream->vbuf.cnt = 0;
    } else {
        if (stream->fd >= 0 && close(stream->fd) < 0) err = -1;
        free_buf(&stream->vbuf);
    }
    if (stream->path) {
        myfree(stream->path);
        stream->path = nullptr;
    }
    if (stream->except_buf) {
        myfree((char*)stream->except_buf);
        stream->except_buf = nullptr;
    }
    if (!is_std(stream)) myfree((char*)stream);
    return err;
}

// Gives up the stream but leaves its descriptors open. Output has to be flushed while they are
// still known; with -1 in their place vstream_fclose skips the close calls, and its own flush
// finds nothing it may still write.
int vstream_fdclose(VSTREAM* stream) {
    if (stream->vbuf.put_ready && (stream->vbuf.flags & (VSTREAM_FLAG_WRITE | VSTREAM_FLAG_DOUBLE)))
        vstream_fflush(stream);
    stream->fd = stream->read_fd = stream->write_fd = -1;
    return vstream_fclose(stream);
}

long vstream_fseek(VSTREAM* stream, long offset, int whence) {
    VBUF* bp = &stream->vbuf;

    if (bp->flags & VSTREAM_FLAG_READ) {
        // The descriptor is ahead of the reader by the unread bytes. At descriptor position 100
        // with cnt -20 the logical position is 80, so a relative seek of 5 becomes -15 and ends at
        // 85.
        if (whence == SEEK_CUR)
            offset += bp->cnt;  // minus the unread bytes
        else if (whence == SEEK_END)
            bp->flags &= ~VSTREAM_FLAG_SEEK;
        bp->ptr -= bp->cnt;
        bp->cnt = 0;
    } else if ((bp->flags & VSTREAM_FLAG_WRITE) && bp->len > bp->cnt) {
        // After the flush the descriptor is where the logical position was,
        // so SEEK_CUR needs no correction here.
        if (whence == SEEK_END) bp->flags &= ~VSTREAM_FLAG_SEEK;
        if (vstream_fflush_some(stream, bp->len - bp->cnt) != 0) return -1;
    }
    if (bp->flags & VSTREAM_FLAG_WRITE) {
        bp->ptr = bp->data;
        bp->cnt = bp->len;
    }
    // Has to come before the mode bits are cleared, as they tell which slot receives the emptied
    // buffer.
    save_active(stream);
    // Without a mode the next character must reach a ready function.
    bp->flags &= ~MODE_MASK;
    bp->ptr = bp->data;
    bp->cnt = 0;

    if (bp->flags & VSTREAM_FLAG_NSEEK) {
        errno = ESPIPE;
        return -1;
    }
    stream->offset = lseek(stream->fd, offset, whence);
    bp->flags &= ~VBUF_FLAG_EOF;
    // A failed lseek marks the stream as not seekable, and later seeks and tells then fail with
    // ESPIPE without trying again.
    if (stream->offset < 0)
        bp->flags |= VSTREAM_FLAG_NSEEK;
    else
        bp->flags |= VSTREAM_FLAG_SEEK;
    return stream->offset;
}

// Returns the logical position, asking the descriptor only the first time and relying on offset
// afterwards. With offset 100, 20 unread bytes give 80, while 20 unsent bytes give 120.
long vstream_ftell(VSTREAM* stream) {
    VBUF* bp = &stream->vbuf;
    if (bp->flags & VSTREAM_FLAG_NSEEK) {
        errno = ESPIPE;
        return -1;
    }
    if (!(bp->flags & VSTREAM_FLAG_SEEK)) {
        stream->offset = lseek(stream->fd, 0, SEEK_CUR);
        if (stream->offset < 0) {
            bp->flags |= VSTREAM_FLAG_NSEEK;
            return -1;
        }
        bp->flags |= VSTREAM_FLAG_SEEK;
    }
    if (bp->flags & VSTREAM_FLAG_READ) return stream->offset + bp->cnt;
    if (bp->flags & VSTREAM_FLAG_WRITE) return stream->offset + (bp->len - bp->cnt);
    return stream->offset;
}

// Returns how many bytes can be read without calling the read function. With double buffering this
// includes input set aside while the stream is writing.
int vstream_peek(VSTREAM* stream) {
    if (stream->vbuf.flags & VSTREAM_FLAG_READ) return -stream->vbuf.cnt;
    if ((stream->vbuf.flags & VSTREAM_FLAG_DOUBLE) && stream->read_buf.cnt < 0)
        return -stream->read_buf.cnt;
    return 0;
}

// Stops at the first failure; characters before it may already be buffered or written.
int vstream_fputs(const char* str, VSTREAM* stream) {
    for (; *str; str++)
        if (VSTREAM_PUTC((unsigned char)*str, stream) == VSTREAM_EOF) return VSTREAM_EOF;
    return 0;
}

// Returns the stream even when output failed, so callers must check its error state. The caller
// also remains responsible for va_end.
VSTREAM* vstream_vfprintf(VSTREAM* stream, const char* fmt, va_list ap) {
    vbuf_print(&stream->vbuf, fmt, ap);
    return stream;
}

VSTREAM* vstream_fprintf(VSTREAM* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vbuf_print(&stream->vbuf, fmt, ap);
    va_end(ap);
    return stream;
}

VSTREAM* vstream_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vbuf_print(&VSTREAM_OUT->vbuf, fmt, ap);
    va_end(ap);
    return VSTREAM_OUT;
}

// Takes a list of codes, each followed by its value if it has one, ending with VSTREAM_CTL_END.
// Each case must fetch exactly the arguments of its code with the right type, or every later code
// is read from the wrong place. VSTREAM_CTL_DOUBLE and VSTREAM_CTL_EXCEPT take no value.
void vstream_control(VSTREAM* stream, int code, ...) {
    va_list ap;
    va_start(ap, code);
    for (; code != VSTREAM_CTL_END; code = va_arg(ap, int)) {
        switch (code) {
            case VSTREAM_CTL_READ_FN:
                stream->read_fn = va_arg(ap, VSTREAM_FN);
                break;
            case VSTREAM_CTL_WRITE_FN:
                stream->write_fn = va_arg(ap, VSTREAM_FN);
                break;
            case VSTREAM_CTL_PATH: {
                // Copied before the old path is freed, so the caller may pass the stream's current
                // path.
                char* path = mystrdup(va_arg(ap, const char*));
                if (stream->path) myfree(stream->path);
                stream->path = path;
                break;
            }
            case VSTREAM_CTL_DOUBLE:
                if (!(stream->vbuf.flags & VSTREAM_FLAG_DOUBLE)) {
                    stream->vbuf.flags |= VSTREAM_FLAG_DOUBLE;
                    // The unused direction starts as a copy with no memory and no fixed bit, so it
                    // gets a buffer of its own on first use.
                    VBUF empty = stream->vbuf;
                    empty.flags &= ~VBUF_FLAG_FIXED;
                    empty.data = empty.ptr = nullptr;
                    empty.len = empty.cnt = 0;
                    if (stream->vbuf.flags & VSTREAM_FLAG_READ) {
                        stream->read_buf = stream->vbuf;
                        stream->write_buf = empty;
                    } else {
                        // A stream with no mode yet counts as writing here, and
                        // VSTREAM_CTL_WRITE_FD uses the same rule when it updates fd.
                        stream->write_buf = stream->vbuf;
                        stream->read_buf = empty;
                    }
                    stream->read_fd = stream->write_fd = stream->fd;
                }
                break;
            case VSTREAM_CTL_READ_FD:
                if (!(stream->vbuf.flags & VSTREAM_FLAG_DOUBLE))
                    msg_panic("VSTREAM_CTL_READ_FD requires double buffering");
                stream->read_fd = va_arg(ap, int);
                if (stream->vbuf.flags & VSTREAM_FLAG_READ) stream->fd = stream->read_fd;
                // With separate descriptors for the two directions a single stream position has no
                // meaning, so seek and tell are turned off.
                stream->vbuf.flags |= VSTREAM_FLAG_NSEEK;
                break;
            case VSTREAM_CTL_WRITE_FD:
                if (!(stream->vbuf.flags & VSTREAM_FLAG_DOUBLE))
                    msg_panic("VSTREAM_CTL_WRITE_FD requires double buffering");
                stream->write_fd = va_arg(ap, int);
                if (!(stream->vbuf.flags & VSTREAM_FLAG_READ)) stream->fd = stream->write_fd;
                stream->vbuf.flags |= VSTREAM_FLAG_NSEEK;
                break;
            case VSTREAM_CTL_WAITPID_FN:
                stream->wait_fn = va_arg(ap, VSTREAM_WAITPID_FN);
                break;
            case VSTREAM_CTL_TIMEOUT:
                // io_time is not updated while there is no timeout, so it needs a fresh start when
                // one is first set.
                if (stream->timeout == 0) stream->io_time = time(nullptr);
                stream->timeout = va_arg(ap, int);
                break;
            case VSTREAM_CTL_EXCEPT:
                // Asking again keeps the existing buffer, so a jump target already stored in it
                // stays valid.
                if (stream->except_buf == nullptr)
                    stream->except_buf = (sigjmp_buf*)(void*)mymalloc((int)sizeof(sigjmp_buf));
                break;
            case VSTREAM_CTL_CONTEXT:
                stream->context = va_arg(ap, void*);
                break;
            default:
                msg_panic("%s: bad name %d", "vstream_control", code);
        }
    }
    va_end(ap);
}

// The caller must have filled the buffer with sigsetjmp in a function that has not yet returned. A
// val of 0 arrives there as 1.
void vstream_longjmp(VSTREAM* stream, int val) {
    if (stream->except_buf == nullptr) msg_panic("vstream_longjmp: stream has no exception buffer");
    siglongjmp(*stream->except_buf, val);
}

}  // namespace vorn
