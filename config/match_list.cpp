// Match lists and the string, host name and address match functions.

#include "config/match_list.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config/dict.h"
#include "config/dict_open.h"
#include "util/argv.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"
#include "util/vstream.h"
#include "util/vstring.h"
#include "util/vstring_vstream.h"

namespace vorn {

// Turns a pattern text into one flat, ordered list and tests texts against it. match_list_init()
// stores the match functions and has match_list_parse() expand pattern files and open tables;
// match_list_match() then walks the patterns, strips the '!' marks and offers the rest to each
// function in turn. The parser rewrites a table pattern to its dictionary registration name, and
// the match functions pass that same name to dict_lookup(), so they take a ':' in a pattern to
// mean a registered table. The nesting counter is shared by all recursive parse calls.
static const char MATCH_DELIMS[] = " ,\t\r\n";

// Pattern files may name other pattern files; a file that names itself
// would otherwise recurse until the stack runs out.
static const int MATCH_FILE_NESTING_MAX = 100;
static int match_file_nesting;

// Works on a private copy because mystrtok() cuts the text into pieces in place; item points into
// that copy, which therefore lives until the loop is done. Recursive calls append to the same
// list, so the patterns of a file land exactly where the file was named, which matters because the
// first match decides.
ARGV* match_list_parse(ARGV* list, const char* patterns) {
    static const char myname[] = "match_list_parse";
    char* saved_patterns = mystrdup(patterns);
    char* bp = saved_patterns;
    char* item;
    VSTRING* buf = vstring_alloc(10);

    while ((item = mystrtok(&bp, MATCH_DELIMS)) != nullptr) {
        const char* map_type_name = item;
        while (*map_type_name == '!') map_type_name++;

        if (*item == '/') {
            if (match_file_nesting >= MATCH_FILE_NESTING_MAX)
                msg_fatal("%s: pattern files nested too deeply: %s", myname, item);
            VSTREAM* fp = vstream_fopen(item, O_RDONLY, 0);
            if (fp == nullptr) msg_fatal("%s: open file %s: %m", myname, item);
            match_file_nesting++;
            // A line goes back through the parser, so it may hold several patterns, tables or
            // further file names, and an empty line adds nothing. The '#' counts as a comment mark
            // only in the first column.
            while (vstring_get_nonl(buf, fp) != VSTREAM_EOF)
                if (vstring_str(buf)[0] != '#') list = match_list_parse(list, vstring_str(buf));
            match_file_nesting--;
            // A failure reported at close is fatal, so that a partly read file does not pass for a
            // complete list.
            if (vstream_fclose(fp)) msg_fatal("%s: read file %s: %m", myname, item);
        } else if (strchr(map_type_name, ':') != nullptr) {
            // Registered under "type:name(open flags,dict flags)" so that every
            // list naming the same table shares one open instance.
            vstring_sprintf(buf, "%s(%o,%o)", map_type_name, O_RDONLY, DICT_FLAG_LOCK);
            // The name needs its own copy because buf is reused below to build the stored pattern.
            char* dict_name = mystrdup(vstring_str(buf));
            if (dict_handle(dict_name) == nullptr)
                dict_register(dict_name, dict_open(map_type_name, O_RDONLY, DICT_FLAG_LOCK));
            // Puts the '!' marks back in front of the registration name: for "!hash:/t" the
            // difference is 1, so one character is copied and the stored pattern becomes
            // "!hash:/t(0,100)".
            vstring_strncpy(buf, item, (int)(map_type_name - item));
            vstring_strcat(buf, dict_name);
            argv_add(list, vstring_str(buf), (char*)0);
            myfree(dict_name);
        } else {
            argv_add(list, item, (char*)0);
        }
    }
    vstring_free(buf);
    myfree(saved_patterns);
    return list;
}

// The variable arguments must be exactly match_count functions of type MATCH_LIST_FN; their order
// fixes the order of the texts in later match_list_match() calls.
MATCH_LIST* match_list_init(int flags, const char* patterns, int match_count, ...) {
    if ((flags & ~MATCH_FLAG_MASK) != 0) msg_panic("match_list_init: bad flags 0x%x", flags);
    if (match_count < 1) msg_panic("match_list_init: bad function count %d", match_count);

    MATCH_LIST* list = (MATCH_LIST*)mymalloc(sizeof(*list));
    list->flags = flags;
    list->match_count = match_count;
    list->match_func = (MATCH_LIST_FN*)mymalloc(match_count * (int)sizeof(MATCH_LIST_FN));
    list->match_args = (const char**)mymalloc(match_count * (int)sizeof(const char*));
    va_list ap;
    va_start(ap, match_count);
    for (int i = 0; i < match_count; i++) {
        list->match_func[i] = va_arg(ap, MATCH_LIST_FN);
        list->match_args[i] = nullptr;
    }
    va_end(ap);
    list->patterns = match_list_parse(argv_alloc(1), patterns);
    return list;
}

// Takes exactly match_count texts. Their pointers are parked in the list itself, so one list
// cannot serve two overlapping calls, and the pointers left behind afterwards must not be relied
// on.
int match_list_match(MATCH_LIST* list, ...) {
    static const char myname[] = "match_list_match";
    va_list ap;

    va_start(ap, list);
    for (int i = 0; i < list->match_count; i++) list->match_args[i] = va_arg(ap, const char*);
    va_end(ap);

    for (char** cpp = list->patterns->argv; *cpp != nullptr; cpp++) {
        const char* pat = *cpp;
        int match = 1;
        // Every '!' flips the result, so "!x" yields 0 on a match and "!!x" yields 1 again.
        for (; *pat == '!'; pat++) match = !match;
        // One function accepting its text is enough for the pattern to match; later functions and
        // patterns are then not consulted.
        for (int i = 0; i < list->match_count; i++)
            if (list->match_func[i](list->flags, list->match_args[i], pat)) return match;
    }
    if (msg_verbose)
        for (int i = 0; i < list->match_count; i++)
            msg_info("%s: %s: no match", myname, list->match_args[i]);
    return 0;
}

void match_list_free(MATCH_LIST* list) {
    argv_free(list->patterns);
    myfree((char*)list->match_func);
    myfree((char*)list->match_args);
    myfree((char*)list);
}

int match_string(int, const char* string, const char* pattern) {
    static const char myname[] = "match_string";

    if (msg_verbose) msg_info("%s: %s ~? %s", myname, string, pattern);

    if (strchr(pattern, ':') != nullptr) {
        // Table keys are looked up in lower case, which stands in for the case-blind comparison
        // used with plain patterns.
        char* key = lowercase(mystrdup(string));
        const char* value = dict_lookup(pattern, key);
        myfree(key);
        if (value != nullptr) return 1;
        // A null result means "not found" only while dict_errno is 0; otherwise the lookup itself
        // failed, and answering "no match" could give a wrong access decision.
        if (dict_errno != 0) msg_fatal("%s: table lookup problem", pattern);
        return 0;
    }
    return strcasecmp(string, pattern) == 0;
}

int match_hostname(int flags, const char* name, const char* pattern) {
    static const char myname[] = "match_hostname";

    if (msg_verbose) msg_info("%s: %s ~? %s", myname, name, pattern);

    if (strchr(pattern, ':') != nullptr) {
        char* temp = lowercase(mystrdup(name));
        int found = 0;
        for (const char* entry = temp; *entry != 0;) {
            if (dict_lookup(pattern, entry) != nullptr) {
                found = 1;
                break;
            }
            if (dict_errno != 0) msg_fatal("%s: table lookup problem", pattern);
            // The search starts one past entry because in the default style entry itself begins
            // with a dot and would be found again forever. "a.b.c" is tried as a.b.c, .b.c, .c, or
            // with the parent flag as a.b.c, b.c, c.
            const char* next = strchr(entry + 1, '.');
            if (next == nullptr) break;
            // Parent style looks up b.c, c; the default keeps the dot: .b.c, .c
            entry = (flags & MATCH_FLAG_PARENT) ? next + 1 : next;
        }
        myfree(temp);
        return found;
    }

    if (strcasecmp(name, pattern) == 0) return 1;

    size_t name_len = strlen(name);
    size_t pat_len = strlen(pattern);
    if (name_len <= pat_len) return 0;
    size_t delta = name_len - pat_len;
    if (strcasecmp(name + delta, pattern) != 0) return 0;
    // The suffix must start at a label boundary. With the flag, "a.b.c" against "b.c" gives delta
    // 2 and name[1] is the dot, while "ab.c" against "b.c" fails. Without it the pattern has to
    // bring its own leading dot, as in ".b.c".
    if (flags & MATCH_FLAG_PARENT) return name[delta - 1] == '.';
    return pattern[0] == '.';
}

int match_hostaddr(int, const char* addr, const char* pattern) {
    static const char myname[] = "match_hostaddr";

    if (msg_verbose) msg_info("%s: %s ~? %s", myname, addr, pattern);

    // Names handed over as addresses are skipped, not matched.
    if (addr[strspn(addr, "01234567890./:")] != 0) return 0;

    if (strchr(pattern, ':') != nullptr) {
        if (dict_lookup(pattern, addr) != nullptr) return 1;
        if (dict_errno != 0) msg_fatal("%s: table lookup problem", pattern);
        return 0;
    }

    if (strcasecmp(addr, pattern) == 0) return 1;

    const char* slash = strchr(pattern, '/');
    if (slash == nullptr) return 0;

    char* saved_patt = mystrdup(pattern);
    char* mask_text = split_at(saved_patt, '/');
    struct in_addr net;
    // A mask that is not all digits becomes 33, which the range test below rejects together with
    // real values above 32. The value stays unsigned long until then, so a huge number cannot wrap
    // into range.
    unsigned long bits = alldig(mask_text) ? strtoul(mask_text, nullptr, 10) : 33;
    if (bits > 32 || inet_pton(AF_INET, saved_patt, &net) != 1)
        msg_fatal("bad net/mask pattern: %s", pattern);
    int mask_shift = (int)bits;
    myfree(saved_patt);

    struct in_addr addr_val;
    if (inet_pton(AF_INET, addr, &addr_val) != 1)
        msg_fatal("%s: bad address argument: %s", myname, addr);

    // A /0 mask is handled apart because shifting a 32-bit value by 32 is undefined. For /8 the
    // shift is 24, giving 0xff000000, then put in network order like the addresses.
    uint32_t mask = mask_shift == 0 ? 0 : htonl(0xffffffffu << (32 - mask_shift));
    if ((addr_val.s_addr & mask) == net.s_addr) return 1;
    if ((net.s_addr & ~mask) != 0) {
        struct in_addr masked;
        masked.s_addr = net.s_addr & mask;
        msg_fatal(
            "net/mask pattern %s has a non-null host portion; "
            "specify %s/%d if this is really what you want",
            pattern, inet_ntoa(masked), mask_shift);
    }
    return 0;
}

}  // namespace vorn
