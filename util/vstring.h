// VSTRING: dynamic NUL-terminated byte string of the procedural layer, a
// VBUF whose buffer grows (at least doubling) as text is added. The text runs
// from data to ptr; the NUL after it is not counted. Structure and buffer are
// guarded blocks (mymalloc). Not thread-safe.
#ifndef VORN_UTIL_VSTRING_H
#define VORN_UTIL_VSTRING_H

#include <cstdarg>

#include "util/vbuf.h"

namespace vorn {

struct VSTRING {
    VBUF vbuf;
    int maxlen;  // set by vstring_ctl; not enforced by this layer
};

#define VSTRING_CTL_END 0
#define VSTRING_CTL_MAXLEN 1

// Empty string with a buffer of len bytes. len < 1: panic.
VSTRING* vstring_alloc(int len);
// Frees buffer and structure; returns null.
VSTRING* vstring_free(VSTRING* vp);
// Frees the structure and hands the buffer (a guarded block) to the caller.
char* vstring_export(VSTRING* vp);
// Wraps a guarded block holding a NUL-terminated text (takes ownership).
VSTRING* vstring_import(char* str);
// (code, value) pairs ended by VSTRING_CTL_END. Bad value or code: panic.
void vstring_ctl(VSTRING* vp, ...);
// Shortens the text to len when it is longer; writes no terminator.
// len < 0: panic.
VSTRING* vstring_truncate(VSTRING* vp, int len);

VSTRING* vstring_strcpy(VSTRING* vp, const char* src);
VSTRING* vstring_strcat(VSTRING* vp, const char* src);
// At most n characters (none for n < 1), stopping at the source's NUL.
VSTRING* vstring_strncpy(VSTRING* vp, const char* src, int n);
VSTRING* vstring_strncat(VSTRING* vp, const char* src, int n);
// Exactly n bytes; no terminator is written.
VSTRING* vstring_memcpy(VSTRING* vp, const char* src, int n);
VSTRING* vstring_memcat(VSTRING* vp, const char* src, int n);

// Format with vbuf_print (conversions c d o u x X e f g s p m and %%, flags
// '-' '+' '0' in that order, width and precision with '*', one 'l'); any
// other conversion panics. The first two replace the text, the _append forms
// add to it; all terminate.
VSTRING* vstring_sprintf(VSTRING* vp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
VSTRING* vstring_vsprintf(VSTRING* vp, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
VSTRING* vstring_sprintf_append(VSTRING* vp, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
VSTRING* vstring_vsprintf_append(VSTRING* vp, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Grows the buffer by the larger of its size and incr.
void vstring_extend(VSTRING* vp, int incr);

// The buffer functions installed by vstring_alloc/vstring_import.
int vstring_buf_get_ready(VBUF* bp);  // always panics: write-only buffer
int vstring_buf_put_ready(VBUF* bp);
int vstring_buf_space(VBUF* bp, int len);

// Accessors and the inline steps.
inline char* vstring_str(VSTRING* vp) { return (char*)vp->vbuf.data; }
inline const char* vstring_str(const VSTRING* vp) { return (const char*)vp->vbuf.data; }
inline int VSTRING_LEN(const VSTRING* vp) { return (int)(vp->vbuf.ptr - vp->vbuf.data); }
inline char* vstring_end(VSTRING* vp) { return (char*)vp->vbuf.ptr; }
inline int VSTRING_ADDCH(VSTRING* vp, int ch) { return VBUF_PUT(&vp->vbuf, ch); }
inline int VSTRING_SPACE(VSTRING* vp, int n) { return vp->vbuf.space(&vp->vbuf, n); }
inline void VSTRING_TERMINATE(VSTRING* vp) {
    if (vp->vbuf.cnt < 1) vp->vbuf.space(&vp->vbuf, 1);
    *vp->vbuf.ptr = 0;
}
// Empties the text (no terminator is written).
inline void VSTRING_RESET(VSTRING* vp) {
    vp->vbuf.ptr = vp->vbuf.data;
    vp->vbuf.cnt = vp->vbuf.len;
}
// Puts the end of the text at offset (0 <= offset <= len; not checked).
inline void VSTRING_AT_OFFSET(VSTRING* vp, int offset) {
    vp->vbuf.ptr = vp->vbuf.data + offset;
    vp->vbuf.cnt = vp->vbuf.len - offset;
}
// Moves the end of the text to the NUL that follows it (after text was
// written into the buffer behind the string's back).
inline void VSTRING_SKIP(VSTRING* vp) {
    while (vp->vbuf.cnt > 0 && *vp->vbuf.ptr) {
        vp->vbuf.ptr++;
        vp->vbuf.cnt--;
    }
}

}  // namespace vorn

#endif
