// Slow paths and bulk copies of the buffer core.
#include "util/vbuf.h"

#include <cstring>

namespace vorn {

int vbuf_get(VBUF* bp) {
    // A ready function that reports success but leaves nothing to read would
    // otherwise send us round again.
    if (bp->get_ready(bp) != 0 || bp->cnt >= 0) return VBUF_EOF;
    return VBUF_GET(bp);
}

int vbuf_put(VBUF* bp, int ch) {
    if (bp->put_ready(bp) != 0 || bp->cnt <= 0) return VBUF_EOF;
    return VBUF_PUT(bp, ch);
}

int vbuf_unget(VBUF* bp, int ch) {
    // -cnt is the number of unread bytes; there must be a consumed byte
    // before ptr to overwrite.
    if ((ch & 0xff) != ch || -bp->cnt >= bp->len || bp->ptr <= bp->data) {
        bp->flags |= VBUF_FLAG_ERR;
        return VBUF_EOF;
    }
    bp->cnt--;
    bp->flags &= ~VBUF_FLAG_EOF;
    return *--bp->ptr = (unsigned char)ch;
}

int vbuf_read(VBUF* bp, char* buf, int len) {
    int count = len;
    char* cp = buf;
    while (count > 0) {
        if (bp->cnt >= 0 && (bp->get_ready(bp) != 0 || bp->cnt >= 0)) break;
        int n = -bp->cnt < count ? -bp->cnt : count;
        memcpy(cp, bp->ptr, (size_t)n);
        bp->ptr += n;
        bp->cnt += n;
        cp += n;
        count -= n;
    }
    return len > 0 ? len - count : 0;
}

int vbuf_write(VBUF* bp, const char* buf, int len) {
    int count = len;
    const char* cp = buf;
    while (count > 0) {
        if (bp->cnt <= 0 && (bp->put_ready(bp) != 0 || bp->cnt <= 0)) break;
        int n = bp->cnt < count ? bp->cnt : count;
        memcpy(bp->ptr, cp, (size_t)n);
        bp->ptr += n;
        bp->cnt -= n;
        cp += n;
        count -= n;
    }
    return len > 0 ? len - count : 0;
}

}  // namespace vorn
