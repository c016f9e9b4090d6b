// Registry of lookup table types; opening tables by "type:name".
#include "config/dict_open.h"

#include "config/dict_cidr.h"
#include "config/dict_db.h"
#include "config/dict_env.h"
#include "config/dict_static.h"
#include "config/dict_unix.h"
#include "util/argv.h"
#include "util/htable.h"
#include "util/msg.h"
#include "util/mymalloc.h"
#include "util/stringops.h"

namespace vorn {

// The registry stores pointers to these as char* values, and dict_open3 casts them back, so every
// value entered in the registry must be a DICT_OPEN_INFO.
struct DICT_OPEN_INFO {
    const char* type;
    DICT_OPEN_FN open;
};

// Built-in types, in registration order.
static const DICT_OPEN_INFO dict_open_info[] = {
    {DICT_TYPE_ENVIRON, dict_env_open},
    {DICT_TYPE_UNIX, dict_unix_open},
    {DICT_TYPE_HASH, dict_hash_open},
    {DICT_TYPE_BTREE, dict_btree_open},
    {DICT_TYPE_STATIC, dict_static_open},
    {DICT_TYPE_CIDR, dict_cidr_open},
    {nullptr, nullptr},
};

// Null until first use; each function that needs the registry tests this and calls dict_open_init.
static HTABLE* dict_open_hash;

void dict_open_init(void) {
    const char* myname = "dict_open_init";
    if (dict_open_hash != nullptr) msg_panic("%s: multiple initialization", myname);
    dict_open_hash = htable_create(10);
    // The built-in entries are used in place, not copied; the loop stops at the entry with a null
    // type.
    for (const DICT_OPEN_INFO* dp = dict_open_info; dp->type; dp++)
        htable_enter(dict_open_hash, dp->type, (char*)dp);
}

void dict_open_register(const char* type, DICT_OPEN_FN open) {
    const char* myname = "dict_open_register";
    // The built-in types must be in place before the duplicate check; otherwise a program could
    // take a built-in name by registering it first.
    if (dict_open_hash == nullptr) dict_open_init();
    if (htable_find(dict_open_hash, type)) {
        msg_info("%s: dictionary type exists: %s", myname, type);
        return;
    }
    DICT_OPEN_INFO* dp = (DICT_OPEN_INFO*)mymalloc(sizeof(*dp));
    // The type name is copied, so the caller's string need not outlive the call.
    dp->type = mystrdup(type);
    dp->open = open;
    htable_enter(dict_open_hash, dp->type, (char*)dp);
}

DICT* dict_open3(const char* dict_type, const char* dict_name, int open_flags, int dict_flags) {
    const char* myname = "dict_open";
    if (dict_open_hash == nullptr) dict_open_init();
    DICT_OPEN_INFO* dp = (DICT_OPEN_INFO*)htable_find(dict_open_hash, dict_type);
    if (dp == nullptr) msg_fatal("unsupported dictionary type: %s", dict_type);
    DICT* dict = dp->open(dict_name, open_flags, dict_flags);
    // %m prints errno as the open function left it, so no call that could change errno belongs
    // between the two.
    if (dict == nullptr) msg_fatal("opening %s:%s %m", dict_type, dict_name);
    if (msg_verbose) msg_info("%s: %s:%s", myname, dict_type, dict_name);
    return dict;
}

DICT* dict_open(const char* dict_spec, int open_flags, int dict_flags) {
    // Splitting writes into the text, so it works on a copy. For "hash:/etc/aliases" the copy
    // becomes "hash" and dict_name points at "/etc/aliases" inside it.
    char* saved_type = mystrdup(dict_spec);
    char* dict_name = split_at(saved_type, ':');
    if (dict_name == nullptr)
        msg_fatal("open dictionary: need \"type:name\" form instead of: \"%s\"", dict_spec);
    DICT* dict = dict_open3(saved_type, dict_name, open_flags, dict_flags);
    // dict_name points into this buffer too, so it can be freed only after the open is done, and
    // no table may keep either pointer.
    myfree(saved_type);
    return dict;
}

ARGV* dict_mapnames(void) {
    if (dict_open_hash == nullptr) dict_open_init();
    ARGV* mapnames = argv_alloc(dict_open_hash->used + 1);
    HTABLE_INFO** list = htable_list(dict_open_hash);
    for (HTABLE_INFO** ht = list; *ht; ht++) argv_add(mapnames, (*ht)->key, (char*)0);
    // Frees only the array of pointers; the entries in it still belong to the registry.
    myfree((char*)list);
    argv_terminate(mapnames);
    return mapnames;
}

void mail_dict_init(void) {
    for (const DICT_OPEN_INFO* dp = dict_open_info; dp->type; dp++)
        dict_open_register(dp->type, dp->open);
}

}  // namespace vorn
