// Host name, address and address literal syntax checks.

#include "config/valid_hostname.h"

#include <string.h>

#include "util/msg.h"

namespace vorn {

// Checks the spelling of host names, numeric addresses and bracketed addresses in single passes
// over the text, without any name lookup. valid_hostliteral() strips the brackets and leaves the
// rest to valid_hostaddr(), while valid_hostname() stands alone. Characters are compared with
// fixed ASCII ranges, so the locale has no influence on the result. The functions expect a
// non-null, terminated string and keep no state between calls.
static inline bool is_alpha(int ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
static inline bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

// Tracks the length of the current label and looks one character ahead, so that a dot or hyphen is
// judged where it stands.
int valid_hostname(const char* name, int gripe) {
    static const char myname[] = "valid_hostname";
    int label_length = 0;
    int non_numeric = 0;
    const char* cp;
    int ch;

    if (*name == 0) {
        if (gripe) msg_warn("%s: empty hostname", myname);
        return 0;
    }
    // Reading through unsigned char keeps bytes above 127 positive, so they reach the invalid
    // character branch with a sensible decimal value.
    for (cp = name; (ch = *(const unsigned char*)cp) != 0; cp++) {
        if (is_alpha(ch) || is_digit(ch) || ch == '_') {
            if (++label_length > VALID_LABEL_LEN) {
                if (gripe) msg_warn("%s: hostname label too long: %.100s", myname, name);
                return 0;
            }
            if (!is_digit(ch)) non_numeric = 1;
        } else if (ch == '.') {
            // Zero length catches a leading dot and the second of two dots; the look ahead catches
            // a trailing one.
            if (label_length == 0 || cp[1] == 0) {
                if (gripe) msg_warn("%s: misplaced delimiter: %.100s", myname, name);
                return 0;
            }
            label_length = 0;
        } else if (ch == '-') {
            // A count of 1 means that the hyphen opens the label. The label limit is not tested
            // here: a hyphen cannot end a label, so a later letter, digit or underscore trips it.
            // Hyphens also leave non_numeric alone, so "1-2" counts as numeric.
            label_length++;
            if (label_length == 1 || cp[1] == 0 || cp[1] == '.') {
                if (gripe) msg_warn("%s: misplaced hyphen: %.100s", myname, name);
                return 0;
            }
        } else {
            if (gripe) msg_warn("%s: invalid character %d(decimal): %.100s", myname, ch, name);
            return 0;
        }
    }
    if (non_numeric == 0 && gripe) msg_warn("%s: numeric hostname: %.100s", myname, name);
    int len = (int)(cp - name);
    if (len > VALID_HOSTNAME_LEN) {
        if (gripe) msg_warn("%s: bad length %d for %.100s...", myname, len, name);
        return 0;
    }
    return 1;
}

int valid_hostaddr(const char* addr, int gripe) {
    static const char myname[] = "valid_hostaddr";
    const char* cp;
    int ch;

    if (*addr == 0) {
        if (gripe) msg_warn("%s: empty address", myname);
        return 0;
    }
    // Text with a colon is judged by its characters alone, not by its grouping; "fe80::1" passes
    // here and skips the octet checks.
    if (strchr(addr, ':') != nullptr) {
        size_t ok = strspn(addr, ":./0123456789abcdefABCDEF");
        if (addr[ok] != 0) {
            if (gripe)
                msg_warn("%s: invalid character %d(decimal): %.100s", myname,
                         *(const unsigned char*)(addr + ok), addr);
            return 0;
        }
        return 1;
    }

    int in_byte = 0;
    int byte_count = 0;
    int byte_val = 0;
    for (cp = addr; (ch = *(const unsigned char*)cp) != 0; cp++) {
        if (is_digit(ch)) {
            if (in_byte == 0) {
                in_byte = 1;
                byte_val = 0;
                byte_count++;
            }
            byte_val = byte_val * 10 + (ch - '0');
            // Testing after every digit also keeps byte_val small, so a long run of digits cannot
            // overflow it.
            if (byte_val > 255) {
                if (gripe) msg_warn("%s: invalid octet value: %.100s", myname, addr);
                return 0;
            }
        } else if (ch == '.') {
            if (in_byte == 0 || cp[1] == 0) {
                if (gripe) msg_warn("%s: misplaced dot: %.100s", myname, addr);
                return 0;
            }
            if (byte_count == 1 && byte_val == 0) {
                if (gripe) msg_warn("%s: bad initial octet value: %.100s", myname, addr);
                return 0;
            }
            in_byte = 0;
        } else {
            if (gripe) msg_warn("%s: invalid character %d(decimal): %.100s", myname, ch, addr);
            return 0;
        }
    }
    // Catches both too few and too many octets, since the loop counts them without a limit.
    if (byte_count != 4) {
        if (gripe) msg_warn("%s: invalid octet count: %.100s", myname, addr);
        return 0;
    }
    return 1;
}

int valid_hostliteral(const char* addr, int gripe) {
    static const char myname[] = "valid_hostliteral";
    char buf[100];
    const char* last;

    if (*addr != '[') {
        if (gripe) msg_warn("%s: '[' expected at start: %.100s", myname, addr);
        return 0;
    }
    if ((last = strchr(addr, ']')) == nullptr) {
        if (gripe) msg_warn("%s: ']' expected at end: %.100s", myname, addr);
        return 0;
    }
    if (last[1] != 0) {
        if (gripe) msg_warn("%s: unexpected text after ']': %.100s", myname, addr);
        return 0;
    }
    size_t len = (size_t)(last - addr);
    if (len >= sizeof(buf)) {
        if (gripe) msg_warn("%s: too much text: %.100s", myname, addr);
        return 0;
    }
    memcpy(buf, addr + 1, len - 1);
    buf[len - 1] = 0;
    return valid_hostaddr(buf, gripe);
}

}  // namespace vorn
