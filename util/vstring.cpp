// Dynamic strings on the buffer core; the buffer at least doubles when full,
// so appending costs amortised O(1) per byte.
#include "util/vstring.h"

#include <climits>
#include <cstring>

#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/vbuf_print.h"

namespace vorn {

// Makes vp a string over data (size bytes, the first used of them taken).
static void vstring_install(VSTRING* vp, unsigned char* data, int size, int used) {
    vp->vbuf.data = data;
    vp->vbuf.len = size;
    vp->vbuf.ptr = data + used;
    // Free room behind ptr: each append moves ptr up and cnt down by the same amount, so (ptr -
    // data) + cnt stays equal to len.
    vp->vbuf.cnt = size - used;
    vp->vbuf.get_ready = vstring_buf_get_ready;
    vp->vbuf.put_ready = vstring_buf_put_ready;
    vp->vbuf.space = vstring_buf_space;
    vp->vbuf.flags = 0;
    vp->maxlen = 0;
}

VSTRING* vstring_alloc(int len) {
    // The terminator written below needs at least one byte.
    if (len < 1) msg_panic("vstring_alloc: bad length %d", len);
    VSTRING* vp = (VSTRING*)(void*)mymalloc((int)sizeof(VSTRING));
    vstring_install(vp, (unsigned char*)mymalloc(len), len, 0);
    // Makes the empty string readable at once; ptr stays on this NUL, so the first append
    // overwrites it.
    vp->vbuf.data[0] = 0;
    return vp;
}

VSTRING* vstring_free(VSTRING* vp) {
    if (vp->vbuf.data) myfree((char*)vp->vbuf.data);
    myfree((char*)vp);
    return nullptr;
}

char* vstring_export(VSTRING* vp) {
    char* data = (char*)vp->vbuf.data;
    // Only the structure goes; the text is handed over as it stands, so a caller that needs a NUL
    // must have terminated it before.
    myfree((char*)vp);
    return data;
}

VSTRING* vstring_import(char* str) {
    VSTRING* vp = (VSTRING*)(void*)mymalloc((int)sizeof(VSTRING));
    int len = (int)strlen(str);
    // The NUL's byte counts as free room: "abc" gives size 4, used 3 and cnt 1. The next character
    // appended takes that byte, and terminating then grows the buffer.
    vstring_install(vp, (unsigned char*)str, len + 1, len);
    return vp;
}

void vstring_ctl(VSTRING* vp, ...) {
    va_list ap;
    va_start(ap, vp);
    int code;
    while ((code = va_arg(ap, int)) != VSTRING_CTL_END) {
        switch (code) {
            case VSTRING_CTL_MAXLEN: {
                int maxlen = va_arg(ap, int);
                if (maxlen < 0) msg_panic("vstring_ctl: bad max length %d", maxlen);
                vp->maxlen = maxlen;
                break;
            }
            default:
                msg_panic("vstring_ctl: unknown code: %d", code);
        }
    }
    va_end(ap);
}

VSTRING* vstring_truncate(VSTRING* vp, int len) {
    if (len < 0) msg_panic("vstring_truncate: bad length %d", len);
    // Only ptr and cnt move: the buffer keeps its size, and the old bytes stay behind the new end
    // until something overwrites them.
    if (len < VSTRING_LEN(vp)) VSTRING_AT_OFFSET(vp, len);
    return vp;
}

void vstring_extend(VSTRING* vp, int incr) {
    VBUF* bp = &vp->vbuf;
    // myrealloc may move the block, so the end of the text is kept as an offset and ptr is rebuilt
    // from it. Pointers taken earlier with vstring_str or vstring_end must be fetched again after
    // growth.
    int used = (int)(bp->ptr - bp->data);
    // Added as long so the sum can be checked before it is narrowed to int. With len 100, incr 20
    // gives 200 and incr 300 gives 400.
    long new_len = (long)bp->len + (bp->len > incr ? bp->len : incr);
    // mymalloc adds a header to the length; stay clear of int overflow.
    if (new_len > INT_MAX - 64) msg_fatal("vstring_extend: length overflow");
    bp->data = (unsigned char*)myrealloc((char*)bp->data, (int)new_len);
    bp->len = (int)new_len;
    bp->ptr = bp->data + used;
    bp->cnt = bp->len - used;
}

int vstring_buf_get_ready(VBUF*) { msg_panic("vstring_buf_get: write-only buffer"); }

int vstring_buf_put_ready(VBUF* bp) {
    // The cast holds because vbuf is the first member of VSTRING. An incr of 0 always loses to the
    // current size, so the buffer doubles.
    vstring_extend((VSTRING*)(void*)bp, 0);
    return 0;
}

int vstring_buf_space(VBUF* bp, int len) {
    if (len < 0) msg_panic("vstring_buf_space: bad length %d", len);
    // Only the shortfall is requested: with cnt 4 and len 10, incr is 6, and growth by at least 6
    // leaves cnt at 10 or more.
    if (len > bp->cnt) vstring_extend((VSTRING*)(void*)bp, len - bp->cnt);
    return 0;
}

VSTRING* vstring_memcat(VSTRING* vp, const char* src, int n) {
    if (n > 0) {
        // Must come before ptr is used, since growing may move the buffer. For the same reason src
        // must not point into vp's own text.
        VSTRING_SPACE(vp, n);
        memcpy(vp->vbuf.ptr, src, (size_t)n);
        vp->vbuf.ptr += n;
        vp->vbuf.cnt -= n;
    }
    return vp;
}

VSTRING* vstring_memcpy(VSTRING* vp, const char* src, int n) {
    VSTRING_RESET(vp);
    return vstring_memcat(vp, src, n);
}

VSTRING* vstring_strcat(VSTRING* vp, const char* src) {
    vstring_memcat(vp, src, (int)strlen(src));
    VSTRING_TERMINATE(vp);
    return vp;
}

VSTRING* vstring_strcpy(VSTRING* vp, const char* src) {
    VSTRING_RESET(vp);
    return vstring_strcat(vp, src);
}

VSTRING* vstring_strncat(VSTRING* vp, const char* src, int n) {
    // strnlen looks at no more than n bytes, so src needs no NUL within them: "abcdef" with n 3
    // appends "abc".
    if (n > 0) vstring_memcat(vp, src, (int)strnlen(src, (size_t)n));
    VSTRING_TERMINATE(vp);
    return vp;
}

VSTRING* vstring_strncpy(VSTRING* vp, const char* src, int n) {
    VSTRING_RESET(vp);
    return vstring_strncat(vp, src, n);
}

VSTRING* vstring_vsprintf_append(VSTRING* vp, const char* fmt, va_list ap) {
    vbuf_print(&vp->vbuf, fmt, ap);
    VSTRING_TERMINATE(vp);
    return vp;
}

VSTRING* vstring_vsprintf(VSTRING* vp, const char* fmt, va_list ap) {
    // The old text is given up before formatting starts, so the arguments must not point into vp.
    VSTRING_RESET(vp);
    return vstring_vsprintf_append(vp, fmt, ap);
}

VSTRING* vstring_sprintf(VSTRING* vp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vstring_vsprintf(vp, fmt, ap);
    va_end(ap);
    return vp;
}

VSTRING* vstring_sprintf_append(VSTRING* vp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vstring_vsprintf_append(vp, fmt, ap);
    va_end(ap);
    return vp;
}

}  // namespace vorn
