// Attribute protocol: name NUL value NUL ... NUL.
#include "util/attr.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>

#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/vstring_vstream.h"

namespace vorn {

// The NUL is written separately because vstream_fputs stops in front of it. An empty text becomes
// a lone NUL, which in the place of a name reads as the end of the list.
static void attr_print_str(VSTREAM* fp, const char* text) {
    vstream_fputs(text, fp);
    VSTREAM_PUTC(0, fp);
}

// Each type code tells va_arg what to fetch next, so the caller's argument types must match it
// exactly. ATTR_TYPE_NUM with "n" and 5 sends n NUL 5 NUL, then the closing NUL.
int attr_print0(VSTREAM* fp, int flags, ...) {
    static const char myname[] = "attr_print0";
    if (flags & ~ATTR_FLAG_ALL) msg_panic("%s: bad flags: 0x%x", myname, flags);

    va_list ap;
    va_start(ap, flags);
    char num[64];
    int type;
    while ((type = va_arg(ap, int)) != ATTR_TYPE_END) {
        switch (type) {
            case ATTR_TYPE_NUM: {
                const char* name = va_arg(ap, const char*);
                unsigned value = va_arg(ap, unsigned);
                attr_print_str(fp, name);
                snprintf(num, sizeof(num), "%u", value);
                attr_print_str(fp, num);
                if (msg_verbose) msg_info("send attr %s = %u", name, value);
                break;
            }
            case ATTR_TYPE_LONG: {
                const char* name = va_arg(ap, const char*);
                unsigned long value = va_arg(ap, unsigned long);
                attr_print_str(fp, name);
                snprintf(num, sizeof(num), "%lu", value);
                attr_print_str(fp, num);
                if (msg_verbose) msg_info("send attr %s = %lu", name, value);
                break;
            }
            case ATTR_TYPE_STR: {
                const char* name = va_arg(ap, const char*);
                const char* value = va_arg(ap, const char*);
                attr_print_str(fp, name);
                attr_print_str(fp, value);
                if (msg_verbose) msg_info("send attr %s = %s", name, value);
                break;
            }
            case ATTR_TYPE_HASH: {
                HTABLE* table = va_arg(ap, HTABLE*);
                // The array from htable_list is ours to free, while the entries still belong to
                // the table. The values go out as text, so they must be NUL-terminated strings.
                HTABLE_INFO** list = htable_list(table);
                for (HTABLE_INFO** ht = list; *ht; ht++) {
                    attr_print_str(fp, (*ht)->key);
                    attr_print_str(fp, (*ht)->value);
                    if (msg_verbose)
                        msg_info("send attr name %s value %s", (*ht)->key, (*ht)->value);
                }
                myfree((char*)list);
                break;
            }
            default:
                va_end(ap);
                msg_panic("%s: unknown type code: %d", myname, type);
        }
    }
    va_end(ap);
    // With ATTR_FLAG_MORE the list stays open, and a later call can add attributes to the same
    // list.
    if ((flags & ATTR_FLAG_MORE) == 0) VSTREAM_PUTC(0, fp);
    // Single writes are not checked; a failure in one of them shows up here through the stream's
    // error flag.
    return vstream_ferror(fp) ? 1 : 0;
}

static const char* stream_name(VSTREAM* fp) { return fp->path ? fp->path : "unknown_stream"; }

int var_attr_length_limit = DEF_ATTR_LENGTH_LIMIT;

// Reads one NUL-terminated string of at most var_attr_length_limit
// characters; 0, or -1 with a warning.
static int attr_scan0_string(VSTREAM* fp, VSTRING* buf, const char* context) {
    const int limit = var_attr_length_limit > 0 ? var_attr_length_limit : DEF_ATTR_LENGTH_LIMIT;
    // The reader returns the last character stored: EOF when nothing came,
    // something other than the NUL when the input ended inside the string
    // or the bound (the NUL included) was reached.
    int ch = vstring_get_null_bound(buf, fp, limit + 1);
    // This test must come before the plain ch != 0 test below, which would also match. With a
    // limit of 4, "abcd" and its NUL fit the bound of 5, while "abcde" stops at 'e' with length 5
    // and is refused.
    if (ch != VSTREAM_EOF && ch != 0 && VSTRING_LEN(buf) > limit) {
        msg_warn("string length exceeds limit %d in input from %s while reading %s", limit,
                 stream_name(fp), context);
        return -1;
    }
    if (ch == VSTREAM_EOF) {
        msg_warn("%s on %s while reading %s",
                 vstream_ftimeout(fp) ? "timeout" : "premature end-of-input", stream_name(fp),
                 context);
        return -1;
    }
    // The string is within the limit but has no NUL, so the input stopped in the middle of it.
    if (ch != 0) {
        msg_warn("unexpected end-of-input from %s while reading %s", stream_name(fp), context);
        return -1;
    }
    if (msg_verbose) msg_info("%s: %s", context, *vstring_str(buf) ? vstring_str(buf) : "(end)");
    return 0;
}

// Exactly one unsigned decimal number, nothing before or after it. The
// scanf conversions would take a sign ("-1" as 4294967295), leading blanks
// and values that do not fit: digits only, range-checked.
static int attr_scan0_number(VSTREAM* fp, const char* text, const char* name, unsigned long* result,
                             bool is_long) {
    // Empty text is refused here, since strtoull would turn it into 0 without an error.
    bool ok = *text != 0;
    for (const char* cp = text; ok && *cp; ++cp) ok = *cp >= '0' && *cp <= '9';
    if (ok) {
        // strtoull sets errno on overflow but does not clear it, so an old ERANGE would reject a
        // good number.
        errno = 0;
        // The wide type lets one comparison serve both widths: "4294967296" is one too many for a
        // 32-bit unsigned int but fits a 64-bit unsigned long.
        unsigned long long v = strtoull(text, nullptr, 10);
        const unsigned long long max = is_long ? ULONG_MAX : UINT_MAX;
        ok = errno != ERANGE && v <= max;
        *result = (unsigned long)v;
    }
    if (!ok) {
        msg_warn("malformed numerical data from %s while reading %s: %.100s", stream_name(fp), name,
                 text);
        return -1;
    }
    return 0;
}

// The outer loop takes the next wanted attribute from the arguments, the inner one reads names
// until it turns up. Input is never revisited, so order matters: if a and b are wanted but b
// arrives first, b is skipped during the search for a, and the result is 1.
int attr_scan0(VSTREAM* fp, int flags, ...) {
    static const char myname[] = "attr_scan0";
    // Two buffers are needed because the name is still used after the value has been read. Both
    // are allocated on the first call and reused by later ones.
    static VSTRING* name_buf;
    static VSTRING* value_buf;

    if (flags & ~ATTR_FLAG_ALL) msg_panic("%s: bad flags: 0x%x", myname, flags);
    if (name_buf == nullptr) {
        name_buf = vstring_alloc(10);
        value_buf = vstring_alloc(10);
    }

    va_list ap;
    va_start(ap, flags);
    int count = 0;
    int result = 0;
    bool done = false;
    while (!done) {
        int wanted_type = va_arg(ap, int);
        const char* wanted_name = nullptr;
        HTABLE* hash_table = nullptr;
        void* target = nullptr;
        switch (wanted_type) {
            case ATTR_TYPE_END:
                // Nothing is read in this case, so the terminator or further attributes stay in
                // the stream for the next call.
                if (flags & ATTR_FLAG_MORE) {
                    result = count;
                    done = true;
                    continue;
                }
                // Without ATTR_FLAG_MORE the end of the arguments is itself something to look for:
                // the loop below reads on until the empty name has been consumed.
                wanted_name = "(list terminator)";
                break;
            case ATTR_TYPE_HASH:
                wanted_name = "(any attribute name or list terminator)";
                hash_table = va_arg(ap, HTABLE*);
                // A hash table takes every remaining name up to the terminator, so no wanted
                // attribute could follow it.
                if (va_arg(ap, int) != ATTR_TYPE_END)
                    msg_panic("%s: ATTR_TYPE_HASH not followed by ATTR_TYPE_END", myname);
                break;
            case ATTR_TYPE_NUM:
            case ATTR_TYPE_STR:
            case ATTR_TYPE_LONG:
                wanted_name = va_arg(ap, const char*);
                target = va_arg(ap, void*);
                break;
            default:
                va_end(ap);
                msg_panic("%s: unknown type code: %d", myname, wanted_type);
        }
        if (msg_verbose) msg_info("%s: wanted attribute: %s", stream_name(fp), wanted_name);

        // Read names until the wanted one, the terminator, or a failure.
        for (;;) {
            if (attr_scan0_string(fp, name_buf, "input attribute name") < 0) {
                result = -1;
                done = true;
                break;
            }
            const char* name = vstring_str(name_buf);
            // The empty name ends the whole call, even with wanted attributes left over. That is
            // not -1: the caller notices it from a count lower than expected.
            if (*name == 0) {
                if (wanted_type != ATTR_TYPE_END && wanted_type != ATTR_TYPE_HASH &&
                    (flags & ATTR_FLAG_MISSING))
                    msg_warn("missing attribute %s in input from %s", wanted_name, stream_name(fp));
                result = count;
                done = true;
                break;
            }
            // The type is tested before the name, so an attribute that happens to be called "(list
            // terminator)" cannot match the placeholder text.
            if (hash_table == nullptr &&
                (wanted_type == ATTR_TYPE_END || strcmp(name, wanted_name) != 0)) {
                // The scan stops before this attribute's value is read, so the value and the rest
                // of the list stay in the stream.
                if (flags & ATTR_FLAG_EXTRA) {
                    msg_warn("unexpected attribute %s in input from %s", name, stream_name(fp));
                    result = count;
                    done = true;
                    break;
                }
                // An ignored attribute's value must still be read, or it would be taken for the
                // next name.
                if (attr_scan0_string(fp, value_buf, "input attribute value") < 0) {
                    result = -1;
                    done = true;
                    break;
                }
                continue;
            }
            if (attr_scan0_string(fp, value_buf, "input attribute value") < 0) {
                result = -1;
                done = true;
                break;
            }
            const char* value = vstring_str(value_buf);
            if (wanted_type == ATTR_TYPE_STR) {
                vstring_strcpy((VSTRING*)target, value);
            } else if (wanted_type == ATTR_TYPE_NUM || wanted_type == ATTR_TYPE_LONG) {
                // The number is parsed into a local first, so the caller's variable keeps its old
                // value when the text is malformed.
                unsigned long number = 0;
                if (attr_scan0_number(fp, value, wanted_name, &number,
                                      wanted_type == ATTR_TYPE_LONG) < 0) {
                    result = -1;
                    done = true;
                    break;
                }
                if (wanted_type == ATTR_TYPE_NUM)
                    *(unsigned*)target = (unsigned)number;
                else
                    *(unsigned long*)target = number;
            } else {
                // Hash: keep the first value of a name; bounded entry count.
                if (htable_locate(hash_table, name) != nullptr) {
                    // Here the value has already been read, so a stop leaves the stream at the
                    // next name.
                    if (flags & ATTR_FLAG_EXTRA) {
                        msg_warn("duplicate attribute %s in input from %s", name, stream_name(fp));
                        result = count;
                        done = true;
                        break;
                    }
                } else if (hash_table->used >= ATTR_HASH_LIMIT) {
                    // used also counts entries the table held before this call. Repeated names are
                    // caught above and so pass even when the table is full.
                    msg_warn("attribute count exceeds limit %d in input from %s", ATTR_HASH_LIMIT,
                             stream_name(fp));
                    result = count;
                    done = true;
                    break;
                } else {
                    // The value needs its own copy because value_buf is overwritten by the next
                    // read. Whoever empties the table has to free it.
                    htable_enter(hash_table, name, mystrdup(value));
                }
                count++;
                continue;  // next name of the same hash
            }
            count++;
            // This leaves just the inner loop; done is still false, so the next wanted attribute
            // is fetched.
            break;
        }
    }
    va_end(ap);
    return result;
}

}  // namespace vorn
