// The formatter: plain text and plain "%s" are copied straight into the
// buffer; other conversions reserve room, then let the system formatter
// write them in place.
#include "util/vbuf_print.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "util/msg.h"
#include "util/vstring.h"

namespace vorn {

namespace {

// Work string for the conversion being expanded, one per thread: client
// services may format on several threads at once. A buffer's space or flush
// function may itself format (a stream's write function, say); such a
// nested call gets a string of its own.
struct ConvHolder {
    VSTRING* shared = nullptr;
    int busy = 0;
    ~ConvHolder() {
        if (shared) vstring_free(shared);
        shared = nullptr;
    }
};
thread_local ConvHolder conv_holder;

struct ConvGuard {
    VSTRING* fmt;
    bool own;
    // errno on entry, for "%m". Not restored on return: a stream's write
    // failure inside the call must stay visible to the caller.
    int saved_errno;
    ConvGuard() : saved_errno(errno) {
        own = conv_holder.busy > 0;
        if (own) {
            fmt = vstring_alloc(16);
        } else {
            if (conv_holder.shared == nullptr) conv_holder.shared = vstring_alloc(16);
            fmt = conv_holder.shared;
        }
        conv_holder.busy++;
    }
    ~ConvGuard() {
        conv_holder.busy--;
        if (own) vstring_free(fmt);
    }
};

// Room beyond width and precision. 16 bytes hold any 32-bit number; a 64-bit
// long needs up to 22 octal digits, so integers and pointers get 32.
constexpr int INT_SPACE = 32;
constexpr int STR_SPACE = 16;
constexpr int DBL_SPACE = 340;

void conv_add_int(VSTRING* fmt, int n) {
    char digits[16];
    snprintf(digits, sizeof(digits), "%d", n);
    vstring_strcat(fmt, digits);
}

// Collects digits into the conversion; returns the value (clamped).
const char* conv_digits(VSTRING* fmt, const char* cp, int* value) {
    long n = 0;
    for (; *cp >= '0' && *cp <= '9'; cp++) {
        VSTRING_ADDCH(fmt, *cp);
        if (n < INT_MAX / 2) n = n * 10 + (*cp - '0');
    }
    *value = (int)n;
    return cp;
}

// Plain decimal conversions ("%d", "%u", "%ld", "%lu", "%c" without flags,
// width or precision) are common enough to skip the system formatter. The
// caller has reserved INT_SPACE bytes.
void put_decimal(VBUF* bp, unsigned long value, bool negative) {
    char digits[24];
    char* cp = digits + sizeof(digits);
    do {
        *--cp = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    if (negative) *--cp = '-';
    int n = (int)(digits + sizeof(digits) - cp);
    memcpy(bp->ptr, cp, (size_t)n);
    bp->ptr += n;
    bp->cnt -= n;
}

// After the system formatter wrote into the free space, move past its
// output (up to the NUL it wrote).
void skip_written(VBUF* bp) {
    int n = (int)strnlen((const char*)bp->ptr, (size_t)bp->cnt);
    bp->ptr += n;
    bp->cnt -= n;
}

}  // namespace

VBUF* vbuf_print(VBUF* bp, const char* format, va_list ap) {
    ConvGuard guard;
    const int saved_errno = guard.saved_errno;
    VSTRING* fmt = guard.fmt;

    for (const char* cp = format; *cp; cp++) {
        if (*cp != '%') {
            // Copy the run of plain text in one go.
            const char* end = strchr(cp, '%');
            int n = end ? (int)(end - cp) : (int)strlen(cp);
            vbuf_write(bp, cp, n);
            cp += n - 1;
            continue;
        }
        if (cp[1] == '%') {
            VBUF_PUT(bp, '%');
            cp++;
            continue;
        }
        VSTRING_RESET(fmt);
        VSTRING_ADDCH(fmt, *cp++);
        if (*cp == '-') VSTRING_ADDCH(fmt, *cp++);
        if (*cp == '+') VSTRING_ADDCH(fmt, *cp++);
        if (*cp == '0') VSTRING_ADDCH(fmt, *cp++);
        int width = 0;
        if (*cp == '*') {
            width = va_arg(ap, int);
            conv_add_int(fmt, width);
            // A negative width means left adjustment of its absolute value.
            if (width < 0) width = width == INT_MIN ? INT_MAX : -width;
            cp++;
        } else {
            cp = conv_digits(fmt, cp, &width);
        }
        int prec = -1;
        if (*cp == '.') {
            cp++;
            if (*cp == '*') {
                prec = va_arg(ap, int);
                cp++;
                // A negative precision counts as none; "%.-1s" is no format.
                if (prec >= 0) {
                    VSTRING_ADDCH(fmt, '.');
                    conv_add_int(fmt, prec);
                } else {
                    prec = -1;
                }
            } else {
                VSTRING_ADDCH(fmt, '.');
                cp = conv_digits(fmt, cp, &prec);
            }
        }
        bool long_flag = false;
        if (*cp == 'l') {
            long_flag = true;
            VSTRING_ADDCH(fmt, *cp++);
        }
        if (*cp == 0) break;
        VSTRING_ADDCH(fmt, *cp);
        VSTRING_TERMINATE(fmt);
        const char* conv = vstring_str(fmt);
        int room = width > prec ? width : prec;

        if (VSTRING_LEN(fmt) == (long_flag ? 3 : 2) && (*cp == 'd' || *cp == 'u' || *cp == 'c')) {
            // The same reservation as below, so streams see the same requests.
            if (bp->space(bp, INT_SPACE) != 0) return bp;
            if (*cp == 'd') {
                long v = long_flag ? va_arg(ap, long) : va_arg(ap, int);
                put_decimal(bp, v < 0 ? 0UL - (unsigned long)v : (unsigned long)v, v < 0);
                continue;
            }
            if (*cp == 'u') {
                unsigned long v = long_flag ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
                put_decimal(bp, v, false);
                continue;
            }
            if (*cp == 'c' && !long_flag) {
                int ch = va_arg(ap, int);
                // As with the system formatter, a NUL character adds nothing.
                if ((unsigned char)ch) {
                    *bp->ptr++ = (unsigned char)ch;
                    bp->cnt--;
                }
                continue;
            }
        }

        switch (*cp) {
            case 's': {
                const char* s = va_arg(ap, const char*);
                if (s == nullptr) s = "(null)";
                if (prec < 0) {
                    size_t slen = strlen(s);
                    if (width == 0 || (size_t)width <= slen) {
                        vbuf_write(bp, s, (int)(slen < (size_t)INT_MAX ? slen : INT_MAX));
                        break;
                    }
                }
                if (bp->space(bp, room + STR_SPACE) != 0) return bp;
                snprintf((char*)bp->ptr, (size_t)bp->cnt, conv, s);
                skip_written(bp);
                break;
            }
            case 'c':
            case 'd':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (bp->space(bp, room + INT_SPACE) != 0) return bp;
                if (long_flag)
                    snprintf((char*)bp->ptr, (size_t)bp->cnt, conv, va_arg(ap, long));
                else
                    snprintf((char*)bp->ptr, (size_t)bp->cnt, conv, va_arg(ap, int));
                skip_written(bp);
                break;
            case 'e':
            case 'f':
            case 'g':
                if (bp->space(bp, room + DBL_SPACE) != 0) return bp;
                snprintf((char*)bp->ptr, (size_t)bp->cnt, conv, va_arg(ap, double));
                skip_written(bp);
                break;
            case 'p':
                if (bp->space(bp, room + INT_SPACE) != 0) return bp;
                snprintf((char*)bp->ptr, (size_t)bp->cnt, conv, va_arg(ap, void*));
                skip_written(bp);
                break;
            case 'm': {
                const char* text = strerror(saved_errno);
                vbuf_write(bp, text, (int)strlen(text));
                break;
            }
            default:
                msg_panic("vbuf_print: unknown format type: %c", *cp);
        }
    }
    return bp;
}

}  // namespace vorn
