// Growable null-terminated string vectors.
#include "util/argv.h"

#include <cstdarg>

#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn {

namespace {

// Keeps at least two free slots besides the terminator's, doubling when short.
void argv_room(ARGV* argvp) {
    // With len 2 and argc 1 just one slot is left, so len becomes 4 and the array gets 5 pointers,
    // the extra one for the terminator. Since len starts at 2 or more, one doubling is enough.
    if (argvp->len - argvp->argc < 2) {
        int new_len = argvp->len * 2;
        argvp->argv = (char**)myrealloc((char*)argvp->argv, (new_len + 1) * (int)sizeof(char*));
        argvp->len = new_len;
    }
}

}  // namespace

ARGV* argv_alloc(int len) {
    ARGV* argvp = (ARGV*)mymalloc(sizeof(ARGV));
    int sane_len = len < 2 ? 2 : len;
    argvp->len = sane_len;
    argvp->argc = 0;
    argvp->argv = (char**)mymalloc((sane_len + 1) * (int)sizeof(char*));
    argv_terminate(argvp);
    return argvp;
}

// The array has no valid terminator while strings are being added; the null goes in once, after
// the last one. An empty argument list just rewrites it.
void argv_add(ARGV* argvp, ...) {
    va_list ap;
    va_start(ap, argvp);
    const char* arg;
    while ((arg = va_arg(ap, const char*)) != nullptr) {
        argv_room(argvp);
        argvp->argv[argvp->argc++] = mystrdup(arg);
    }
    va_end(ap);
    argv_terminate(argvp);
}

void argv_addn(ARGV* argvp, ...) {
    va_list ap;
    va_start(ap, argvp);
    const char* arg;
    while ((arg = va_arg(ap, const char*)) != nullptr) {
        int len = va_arg(ap, int);
        if (len < 0) {
            va_end(ap);
            msg_panic("argv_addn: bad string length %d", len);
        }
        argv_room(argvp);
        argvp->argv[argvp->argc++] = mystrndup(arg, len);
    }
    va_end(ap);
    argv_terminate(argvp);
}

void argv_terminate(ARGV* argvp) { argvp->argv[argvp->argc] = nullptr; }

ARGV* argv_free(ARGV* argvp) {
    // Strings are released by count, not up to the first null, so argc has to match the slots
    // filled.
    for (int i = 0; i < argvp->argc; i++) myfree(argvp->argv[i]);
    myfree((char*)argvp->argv);
    myfree((char*)argvp);
    return nullptr;
}

ARGV* argv_split_append(ARGV* argvp, const char* s, const char* delims) {
    // The words are cut out of a private copy, so s is left unchanged. bp is the moving position;
    // saved keeps the start of the block for myfree.
    char* saved = mystrdup(s);
    char* bp = saved;
    char* arg;
    while ((arg = mystrtok(&bp, delims)) != nullptr) argv_add(argvp, arg, (char*)0);
    myfree(saved);
    return argvp;
}

ARGV* argv_split(const char* s, const char* delims) {
    return argv_split_append(argv_alloc(2), s, delims);
}

}  // namespace vorn
