// Flag words to names and back.
#include "util/name_mask.h"

#include <cstring>

#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"
#include "util/vstring.h"

namespace vorn {

// Converts between a list of flag names and a bit mask, using a caller's table that ends with a
// null name. Parsing ends the process on an unknown name, and printing panics on bits that no
// entry covers.
int name_mask(const char* context, const NAME_MASK* table, const char* names) {
    int result = 0;
    // Splitting works on a copy, so names stays whole for the error message.
    char* saved = mystrdup(names);
    char* bp = saved;
    char* name;
    while ((name = mystrtok(&bp, ", \t\r\n")) != nullptr) {
        if (msg_verbose) msg_info("%s: %s", "name_mask", name);
        const NAME_MASK* np;
        for (np = table; np->name; np++) {
            if (strcmp(name, np->name) == 0) {
                result |= np->mask;
                break;
            }
        }
        if (np->name == nullptr)
            msg_fatal("unknown %s value \"%s\" in \"%s\"", context, name, names);
    }
    myfree(saved);
    return result;
}

const char* str_name_mask(const char* context, const NAME_MASK* table, int mask) {
    // One buffer serves all calls, so a result is valid only until the next call.
    static VSTRING* buf;
    if (buf == nullptr) buf = vstring_alloc(1);
    VSTRING_RESET(buf);
    int left = mask;
    for (const NAME_MASK* np = table; left != 0 && np->name; np++) {
        // Table order matters: with entries 1, 2 and 3, mask 3 prints the first two names and
        // never reaches the third.
        if (left & np->mask) {
            left &= ~np->mask;
            if (VSTRING_LEN(buf) > 0) VSTRING_ADDCH(buf, ' ');
            vstring_strcat(buf, np->name);
        }
    }
    // Report the mask as the caller passed it, not just the unnamed bits.
    if (left != 0) msg_panic("%s: invalid %s bitmask: 0x%x", "name_mask", context, (unsigned)mask);
    VSTRING_TERMINATE(buf);
    return vstring_str(buf);
}

}  // namespace vorn
