// VBUF: the buffer core shared by dynamic strings (VSTRING) and buffered
// streams (VSTREAM). The owner installs the three ready/space functions;
// single characters move through the inline VBUF_GET/VBUF_PUT and reach
// those functions only when the buffer is empty or full. Not thread-safe.
#ifndef VORN_UTIL_VBUF_H
#define VORN_UTIL_VBUF_H

namespace vorn {

struct VBUF;
typedef int (*VBUF_GET_READY_FN)(VBUF*);
typedef int (*VBUF_PUT_READY_FN)(VBUF*);
typedef int (*VBUF_SPACE_FN)(VBUF*, int);

struct VBUF {
    int flags;                    // VBUF_FLAG_* and owner bits
    unsigned char* data;          // start of the buffer
    int len;                      // size of the buffer
    int cnt;                      // writing: free bytes at ptr; reading: -unread bytes
    unsigned char* ptr;           // current position
    VBUF_GET_READY_FN get_ready;  // refill for reading; 0 ok
    VBUF_PUT_READY_FN put_ready;  // make room for writing; 0 ok
    VBUF_SPACE_FN space;          // guarantee room for len more bytes; 0 ok
};

#define VBUF_FLAG_ERR 1      // I/O error
#define VBUF_FLAG_EOF 2      // end of input
#define VBUF_FLAG_TIMEOUT 4  // I/O timed out
#define VBUF_FLAG_FIXED 8    // fixed-size buffer that is not owned
#define VBUF_FLAG_BAD (VBUF_FLAG_ERR | VBUF_FLAG_EOF | VBUF_FLAG_TIMEOUT)

#define VBUF_EOF (-1)

// Slow paths of the inline steps: -1 when the ready function fails, else the
// byte as 0 to 255.
int vbuf_get(VBUF* bp);
int vbuf_put(VBUF* bp, int ch);

// Pushes back one byte value (0..255) when fewer than len bytes are unread;
// clears VBUF_FLAG_EOF and returns ch. Otherwise sets VBUF_FLAG_ERR, -1.
int vbuf_unget(VBUF* bp, int ch);

// Bulk copies; return the number of bytes moved (short when a ready function
// fails, 0 for len < 1).
int vbuf_read(VBUF* bp, char* buf, int len);
int vbuf_write(VBUF* bp, const char* buf, int len);

inline int VBUF_GET(VBUF* bp) {
    if (bp->cnt < 0) {
        bp->cnt++;
        return *bp->ptr++;
    }
    return vbuf_get(bp);
}

inline int VBUF_PUT(VBUF* bp, int ch) {
    if (bp->cnt > 0) {
        bp->cnt--;
        return *bp->ptr++ = (unsigned char)ch;
    }
    return vbuf_put(bp, ch);
}

inline int VBUF_SPACE(VBUF* bp, int len) { return bp->space(bp, len); }

}  // namespace vorn

#endif
