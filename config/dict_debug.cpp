// Tracing wrapper: log each operation, then hand it to the wrapped table.
#include "config/dict_debug.h"

#include "util/msg.h"

namespace vorn {

// The DICT must stay the first member: the callbacks receive a DICT* and cast it to DICT_DEBUG*,
// which works only while both start at the same address.
struct DICT_DEBUG {
    DICT dict;
    DICT* real;
};

static const char* dict_debug_lookup(DICT* dict, const char* key) {
    DICT* real = ((DICT_DEBUG*)dict)->real;
    const char* result = real->lookup(real, key);
    // Some types learn their key form at the first lookup: keep flags in step.
    dict->flags = real->flags;
    // A null result is told apart by dict_errno: nonzero is logged as a temporary failure, zero as
    // a missing key.
    msg_info("%s:%s lookup: \"%s\" = \"%s\"", dict->type, dict->name, key,
             result       ? result
             : dict_errno ? "try again"
                          : "not_found");
    return result;
}

static void dict_debug_update(DICT* dict, const char* key, const char* value) {
    DICT* real = ((DICT_DEBUG*)dict)->real;
    // Logged before the call, so the line is written even when the wrapped update ends the
    // process.
    msg_info("%s:%s update: \"%s\" = \"%s\"", dict->type, dict->name, key, value);
    real->update(real, key, value);
    dict->flags = real->flags;
}

static int dict_debug_delete(DICT* dict, const char* key) {
    DICT* real = ((DICT_DEBUG*)dict)->real;
    int result = real->del(real, key);
    dict->flags = real->flags;
    msg_info("%s:%s delete: \"%s\" = \"%s\"", dict->type, dict->name, key,
             result == 0 ? "success" : "failed");
    return result;
}

static int dict_debug_sequence(DICT* dict, int func, const char** key, const char** value) {
    DICT* real = ((DICT_DEBUG*)dict)->real;
    int result = real->sequence(real, func, key, value);
    // The key and value pointers are read only after a zero result; any other result is logged as
    // the end and passed on unchanged.
    if (result == 0)
        msg_info("%s:%s sequence: \"%s\" = \"%s\"", dict->type, dict->name, *key, *value);
    else
        msg_info("%s:%s sequence: found EOF", dict->type, dict->name);
    return result;
}

static void dict_debug_close(DICT* dict) {
    DICT* real = ((DICT_DEBUG*)dict)->real;
    real->close(real);
    dict_free(dict);
}

DICT* dict_debug(DICT* real) {
    // Inside the sizeof, dict_debug is the local variable, which hides the function. The size
    // covers the whole wrapper, so there is room for the pointer after the DICT.
    DICT_DEBUG* dict_debug = (DICT_DEBUG*)dict_alloc(real->type, real->name, sizeof(*dict_debug));
    dict_debug->dict.flags = real->flags;
    dict_debug->dict.lookup = dict_debug_lookup;
    dict_debug->dict.update = dict_debug_update;
    dict_debug->dict.del = dict_debug_delete;
    dict_debug->dict.sequence = dict_debug_sequence;
    dict_debug->dict.close = dict_debug_close;
    dict_debug->real = real;
    return &dict_debug->dict;
}

}  // namespace vorn
