// environ tables over the process environment. Lookups go through
// safe_getenv, so a process whose real and effective ids differ sees nothing.
#include "config/dict_env.h"

#include <stdlib.h>

#include "config/dict_debug.h"
#include "util/msg.h"
#include "util/safe.h"

namespace vorn {

static const char* dict_env_lookup(DICT*, const char* name) {
    dict_errno = 0;
    return safe_getenv(name);
}

static void dict_env_update(DICT*, const char* name, const char* value) {
    if (setenv(name, value, 1) != 0) msg_fatal("setenv: %m");
}

static void dict_env_close(DICT* dict) { dict_free(dict); }

DICT* dict_env_open(const char* name, int, int dict_flags) {
    DICT* dict = dict_alloc(DICT_TYPE_ENVIRON, name, sizeof(*dict));
    dict->lookup = dict_env_lookup;
    dict->update = dict_env_update;
    dict->close = dict_env_close;
    dict->flags = dict_flags | DICT_FLAG_FIXED;
    if (dict_flags & DICT_FLAG_DEBUG) return dict_debug(dict);
    return dict;
}

}  // namespace vorn
