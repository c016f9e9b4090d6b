// static tables: "static:x" answers x for every key.
#include "config/dict_static.h"

#include "config/dict_debug.h"

namespace vorn {

static const char* dict_static_lookup(DICT* dict, const char*) {
    dict_errno = 0;
    // The answer is the table's own string, so it must not be used after the table is closed.
    return dict->name;
}

static void dict_static_close(DICT* dict) { dict_free(dict); }

DICT* dict_static_open(const char* name, int, int dict_flags) {
    DICT* dict = dict_alloc(DICT_TYPE_STATIC, name, sizeof(*dict));
    dict->lookup = dict_static_lookup;
    dict->close = dict_static_close;
    // Set before wrapping, because dict_debug copies the flags when it creates the wrapper.
    dict->flags = dict_flags | DICT_FLAG_FIXED;
    if (dict_flags & DICT_FLAG_DEBUG) return dict_debug(dict);
    return dict;
}

}  // namespace vorn
