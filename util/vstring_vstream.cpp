// Line readers. They scan the stream's buffer for the delimiter and copy
// whole runs instead of moving one character at a time.
#include "util/vstring_vstream.h"

#include <cstring>

#include "util/msg.h"

namespace vorn {

namespace {

// Appends to vp up to and including delim (stored only when keep is set),
// reading at most bound characters when bound > 0. Sets *hit when the
// delimiter ended the read.
void get_delim_append(VSTRING* vp, VSTREAM* fp, int delim, bool keep, int bound, bool* hit) {
    VBUF* bp = &fp->vbuf;
    long left = bound > 0 ? bound : -1;
    *hit = false;
    for (;;) {
        if (bp->cnt >= 0 && (bp->get_ready(bp) != 0 || bp->cnt >= 0)) break;
        long n = -bp->cnt;
        if (left >= 0 && n > left) n = left;
        const unsigned char* p = (const unsigned char*)memchr(bp->ptr, delim, (size_t)n);
        long take = p ? (long)(p - bp->ptr) + 1 : n;
        long copy = (p && !keep) ? take - 1 : take;
        vstring_memcat(vp, (const char*)bp->ptr, (int)copy);
        bp->ptr += take;
        bp->cnt += (int)take;
        if (p) {
            *hit = true;
            break;
        }
        if (left >= 0 && (left -= take) == 0) break;
    }
    VSTRING_TERMINATE(vp);
}

int get_delim(VSTRING* vp, VSTREAM* fp, int delim, bool keep, int bound) {
    bool hit;
    VSTRING_RESET(vp);
    get_delim_append(vp, fp, delim, keep, bound, &hit);
    if (hit && !keep) return delim;
    if (VSTRING_LEN(vp) > 0) return (unsigned char)vstring_end(vp)[-1];
    return VSTREAM_EOF;
}

}  // namespace

int vstring_get(VSTRING* vp, VSTREAM* fp) { return get_delim(vp, fp, '\n', true, 0); }

int vstring_get_nonl(VSTRING* vp, VSTREAM* fp) { return get_delim(vp, fp, '\n', false, 0); }

int vstring_get_null(VSTRING* vp, VSTREAM* fp) { return get_delim(vp, fp, 0, false, 0); }

int vstring_get_bound(VSTRING* vp, VSTREAM* fp, int bound) {
    if (bound < 1) msg_panic("vstring_get_bound: invalid bound %d", bound);
    return get_delim(vp, fp, '\n', true, bound);
}

int vstring_get_nonl_bound(VSTRING* vp, VSTREAM* fp, int bound) {
    if (bound < 1) msg_panic("vstring_get_nonl_bound: invalid bound %d", bound);
    return get_delim(vp, fp, '\n', false, bound);
}

int vstring_get_null_bound(VSTRING* vp, VSTREAM* fp, int bound) {
    if (bound < 1) msg_panic("vstring_get_null_bound: invalid bound %d", bound);
    return get_delim(vp, fp, 0, false, bound);
}

// Appends rather than replaces; true when a newline ended the line.
bool vstring_get_nonl_append(VSTRING* vp, VSTREAM* fp) {
    bool hit;
    get_delim_append(vp, fp, '\n', false, 0, &hit);
    return hit;
}

}  // namespace vorn
