// In-place string splitting, parsing and small text helpers.
#include "util/stringops.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

#include "util/mymalloc.h"

namespace vorn {

// Cuts and scans NUL-terminated text with pointers into the caller's buffer, and builds joined
// strings in new memory. The splitting functions overwrite a delimiter with NUL and return a
// pointer just past it, so their results live only as long as that buffer. split_nameval relies on
// trimblanks to find the end of its value, and mail_pathname on concatenate.
char* split_at(char* s, int c) {
    char* cp = strchr(s, c);
    if (cp == nullptr) return nullptr;
    *cp++ = 0;
    return cp;
}

char* split_at_right(char* s, int c) {
    // With "a/b/c" and '/', s becomes "a/b" and "c" is returned.
    char* cp = strrchr(s, c);
    if (cp == nullptr) return nullptr;
    *cp++ = 0;
    return cp;
}

char* mystrtok(char** bufp, const char* delims) {
    char* start = *bufp;
    start += strspn(start, delims);
    if (*start == 0) {
        *bufp = start;
        return nullptr;
    }
    char* end = start + strcspn(start, delims);
    // Stepping past the end only when a delimiter was found keeps *bufp on the terminator after
    // the last word, so the next call returns null.
    if (*end != 0) *end++ = 0;
    *bufp = end;
    return start;
}

const char* split_nameval(char* buf, char** name, char** value) {
    char* np = buf;
    while (*np && isspace((unsigned char)*np)) np++;
    if (*np == 0) return "missing attribute name";
    char* ep = np;
    while (*ep && !isspace((unsigned char)*ep) && *ep != '=') ep++;
    char* cp = ep;
    while (*cp && isspace((unsigned char)*cp)) cp++;
    if (*cp != '=') return "missing '=' after attribute name";
    *ep = 0;  // after the test: ep may be the '=' itself
    // The value may be empty or hold inner blanks: " a = b c " gives "a" and "b c", while "a="
    // gives "a" and "".
    char* vp = cp + 1;
    while (*vp && isspace((unsigned char)*vp)) vp++;
    *trimblanks(vp, 0) = 0;
    *name = np;
    *value = vp;
    return nullptr;
}

char* trimblanks(char* s, int len) {
    char* curr;
    if (len > 0)
        curr = s + len;
    else
        curr = s + strlen(s);
    while (curr > s && isspace((unsigned char)curr[-1])) curr--;
    return curr;
}

char* lowercase(char* s) {
    for (char* cp = s; *cp; cp++) *cp = (char)tolower((unsigned char)*cp);
    return s;
}

int alldig(const char* s) {
    if (*s == 0) return 0;
    for (const char* cp = s; *cp; cp++)
        if (!isdigit((unsigned char)*cp)) return 0;
    return 1;
}

const char* basename(const char* path) {
    const char* cp = strrchr(path, '/');
    return cp ? cp + 1 : path;
}

char* concatenate(const char* s, ...) {
    va_list ap;
    // The arguments are walked twice, first to add up the lengths and then to copy, hence the
    // second va_start.
    size_t len = strlen(s);
    va_start(ap, s);
    const char* arg;
    while ((arg = va_arg(ap, const char*)) != nullptr) len += strlen(arg);
    va_end(ap);
    char* result = mymalloc((int)len + 1);
    char* cp = result;
    size_t n = strlen(s);
    memcpy(cp, s, n);
    cp += n;
    va_start(ap, s);
    while ((arg = va_arg(ap, const char*)) != nullptr) {
        n = strlen(arg);
        memcpy(cp, arg, n);
        cp += n;
    }
    va_end(ap);
    *cp = 0;
    return result;
}

char* mail_pathname(const char* service_class, const char* service_name) {
    return concatenate(service_class, "/", service_name, (char*)0);
}

}  // namespace vorn
